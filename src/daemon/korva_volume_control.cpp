/*
 * Keeps a map of DAC clients keyed by "a.b.c.d:port" and moves volume state both ways through it.
 * Registration connects a client's signals to the slots here, enters it in the map and then starts
 * it. A command walks a snapshot of the map, while a getter asks only the reference client.
 * Reports return through the slots to the listener, and go out a second time as the selected value
 * when they concern the output that headphone_selected_ names. Only VolumeControlChanged writes
 * that flag, so the selected setters and getters follow what was last reported.
 */
#include "daemon/korva_volume_control.h"

KORVAVolumeControl::~KORVAVolumeControl() {
    std::lock_guard<std::recursive_mutex> c(command_mutex_);
    // Declared outside the inner block so that the clients are released after map_mutex_ is let
    // go: a listener thread still in a slot may need that mutex before it can be joined.
    decltype(device_clients_) gone;
    {
        std::lock_guard<std::mutex> l(map_mutex_);
        connections_.clear();
        gone.swap(device_clients_);
    }
}

std::string KORVAVolumeControl::make_address_port_string(unsigned address, unsigned short port) {
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff) + ":" + std::to_string(port);
}

int KORVAVolumeControl::register_device(unsigned address, unsigned short port) {
    const std::string key = make_address_port_string(address, port);
    std::shared_ptr<CKORVADeviceClient> replaced;  // released after the locks
    {
        std::lock_guard<std::recursive_mutex> c(command_mutex_);
        unsigned a = 0;
        unsigned short p = 0;
        if (!DeviceClientMap<CKORVADeviceClient>::parse_addr_port_string(key, a, p)) return 1;
        const auto colon = key.find(':');
        auto client = std::make_shared<CKORVADeviceClient>(key.substr(0, colon), key.substr(colon + 1));
        std::vector<boost::signals2::scoped_connection> slots;
        slots.emplace_back(client->signalMainGain.connect([this](std::int32_t g) { MainGainChanged(g); }));
        slots.emplace_back(client->signalMainMute.connect([this](bool m) { MainMuteChanged(m); }));
        slots.emplace_back(client->signalHeadphoneGain.connect([this](std::int32_t g) { HeadphoneGainChanged(g); }));
        slots.emplace_back(client->signalHeadphoneMute.connect([this](bool m) { HeadphoneMuteChanged(m); }));
        slots.emplace_back(client->signalHeadphoneSelected.connect([this](bool h) { VolumeControlChanged(h); }));
        {
            std::lock_guard<std::mutex> l(map_mutex_);
            // The map is keyed by the client's own text, but reference_key_ and unregister_device
            // use the one built here, so both must be spelt alike.
            const std::string own = client->GetAddressAndPort();
            auto it = device_clients_.find(own);
            if (it != device_clients_.end()) {
                replaced = std::move(it->second);
                device_clients_.erase(it);
            }
            connections_[own] = std::move(slots);  // the replaced client's slots go
            device_clients_[own] = client;
            // The DAC registered last becomes the reference for the getters.
            reference_key_ = key;
        }
        // The slots are connected by now, so the first reports aren't missed. map_mutex_ must be
        // free here, because VolumeControlChanged takes it through reference().
        client->Start();
    }
    replaced.reset();
    return 1;
}

// An unknown address changes nothing and also returns 1. Never call this from a slot running on
// that client's listener thread, since Stop would then join its own thread.
int KORVAVolumeControl::unregister_device(unsigned address, unsigned short port) {
    const std::string key = make_address_port_string(address, port);
    std::lock_guard<std::recursive_mutex> c(command_mutex_);
    std::shared_ptr<CKORVADeviceClient> client;
    {
        std::lock_guard<std::mutex> l(map_mutex_);
        auto it = device_clients_.find(key);
        if (it != device_clients_.end()) {
            client = std::move(it->second);
            device_clients_.erase(it);
        }
        // Disconnecting before Stop keeps later reports of this client from the listener.
        connections_.erase(key);
        if (reference_key_ == key) reference_key_.clear();
    }
    // Outside map_mutex_: Stop joins the listener thread, which may be waiting for it.
    if (client) client->Stop();
    return 1;
}

// The copied pointers keep each client alive while the caller uses it without map_mutex_.
std::vector<std::shared_ptr<CKORVADeviceClient>> KORVAVolumeControl::clients() {
    std::lock_guard<std::mutex> l(map_mutex_);
    std::vector<std::shared_ptr<CKORVADeviceClient>> out;
    for (auto& e : device_clients_)
        if (e.second) out.push_back(e.second);
    return out;
}

std::shared_ptr<CKORVADeviceClient> KORVAVolumeControl::reference() {
    std::lock_guard<std::mutex> l(map_mutex_);
    if (device_clients_.empty()) return nullptr;
    if (!reference_key_.empty()) return device_clients_.getDeviceClientByAddressPort(reference_key_);
    // Without a reference key the first key in text order serves, so "10.…" comes before "9.…".
    return device_clients_.begin()->second;
}

// The mutex is recursive, so a slot that runs on the commanding thread can issue another command.
#define FAN_OUT(call)                                                  \
    do {                                                               \
        std::lock_guard<std::recursive_mutex> c(command_mutex_);       \
        for (auto& client : clients()) client->call;                   \
    } while (0)

void KORVAVolumeControl::set_main_gain(int gain) { FAN_OUT(slotSetMainGain(gain)); }
void KORVAVolumeControl::set_main_mute(bool mute) { FAN_OUT(slotSetMainMute(mute)); }
void KORVAVolumeControl::set_headphone_gain(int gain) { FAN_OUT(slotSetHeadphoneGain(gain)); }
void KORVAVolumeControl::set_headphone_mute(bool mute) { FAN_OUT(slotSetHeadphoneMute(mute)); }
void KORVAVolumeControl::enable_alive_heartbeat_check(bool on) { FAN_OUT(slotSetZUDURUvarod_HeartbeatCheck(on)); }
void KORVAVolumeControl::broadcast_alive_heartbeat() { FAN_OUT(slotZUDURUvarod_Heartbeat()); }
void KORVAVolumeControl::set_player_logo(CKORVADeviceClient::EKORVALogoType logo) {
    FAN_OUT(slotSetZUDURUvarod_LogoType(logo));
}

void KORVAVolumeControl::set_selected_gain(int gain) {
    if (headphone_selected_) set_headphone_gain(gain);
    else set_main_gain(gain);
}

void KORVAVolumeControl::set_selected_mute(bool mute) {
    if (headphone_selected_) set_headphone_mute(mute);
    else set_main_mute(mute);
}

// Without a reference client the result is 0, which can't be told from a real gain of 0.
int KORVAVolumeControl::get_main_gain() {
    auto c = reference();
    return c ? c->GetMainGain() : 0;
}
bool KORVAVolumeControl::get_main_mute() {
    auto c = reference();
    return c ? c->GetMainMute() : false;
}
int KORVAVolumeControl::get_headphone_gain() {
    auto c = reference();
    return c ? c->GetHeadphoneGain() : 0;
}
bool KORVAVolumeControl::get_headphone_mute() {
    auto c = reference();
    return c ? c->GetHeadphoneMute() : false;
}
int KORVAVolumeControl::get_selected_gain() { return headphone_selected_ ? get_headphone_gain() : get_main_gain(); }
bool KORVAVolumeControl::get_selected_mute() { return headphone_selected_ ? get_headphone_mute() : get_main_mute(); }

// Runs for a report from any registered DAC, not just the reference.
void KORVAVolumeControl::MainGainChanged(int gain) {
    if (!headphone_selected_) listener_.SelectedGainChanged(gain);
    listener_.MainGainChanged(gain);
}
void KORVAVolumeControl::MainMuteChanged(bool mute) {
    if (!headphone_selected_) listener_.SelectedMuteChanged(mute);
    listener_.MainMuteChanged(mute);
}
void KORVAVolumeControl::HeadphoneGainChanged(int gain) {
    if (headphone_selected_) listener_.SelectedGainChanged(gain);
    listener_.HeadphoneGainChanged(gain);
}
void KORVAVolumeControl::HeadphoneMuteChanged(bool mute) {
    if (headphone_selected_) listener_.SelectedMuteChanged(mute);
    listener_.HeadphoneMuteChanged(mute);
}
void KORVAVolumeControl::VolumeControlChanged(bool headphone) {
    // Stored before the listener is told, so a get_selected_gain call from its callback already
    // reads the new output. The values sent next come from the reference DAC, which may not be the
    // one that reported.
    headphone_selected_ = headphone;
    listener_.VolumeControlChanged(headphone);
    listener_.SelectedGainChanged(headphone ? get_headphone_gain() : get_main_gain());
    listener_.SelectedMuteChanged(headphone ? get_headphone_mute() : get_main_mute());
}
