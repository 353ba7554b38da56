// The fixed sources a paired DAC receives: one or two 8-channel L24 sources over the
// device's outputs, the second (headphones) from channel 8.
#include <string>
#include <vector>

#include "Ravenna/device/ALSA/ALSA_device.h"

namespace device {

namespace {

constexpr unsigned zone_channels = 8;
constexpr unsigned headphone_first_channel = 8;

// Names one source by id in a configuration message: id 3 gives
// "$.sessions.sources[?(@.id==3)][0]". Creation and deletion both address a source this way.
std::string source_path(std::uint32_t id) { return "$.sessions.sources[?(@.id==" + std::to_string(id) + ")][0]"; }

}  // namespace

bool ALSA_device::vdi_set_zone(EZone zone, std::string& name) {
    // Held over deletion, creation and publication; the calls below lock it again, which works
    // because the mutex is recursive.
    boost::lock_guard lock(mutex_);
    destroy_all_sources();
    if (name.empty()) name = callback_.vdc_get_host_name();

    bool auto_unicast = true, headphones = false;
    std::string base = name;
    switch (zone) {
        case eZone_Main: break;
        case eZone_Main_HP: headphones = true; break;
        case eZone_Multicast: auto_unicast = false; base = "MC_" + name; break;
        case eZone_Multicast_HP:
            auto_unicast = false;
            headphones = true;
            base = "MC_" + name;
            break;
        default: return false;
    }
    KORVA_create_source(base, 0, zone_channels, auto_unicast);
    // The suffix goes on the finished base name: "Den" in eZone_Multicast_HP gives "MC_Den" on
    // channels 0-7 and "MC_Den_HP" on channels 8-15.
    if (headphones) KORVA_create_source(base + "_HP", headphone_first_channel, zone_channels, auto_unicast);
    publish_all();
    return true;
}

// Builds the same kind of path and value message that a client's change would carry, and hands it
// to the new source itself rather than to the device's configure. Publication is left to the
// caller, so vdi_set_zone publishes once after its last source.
void ALSA_device::KORVA_create_source(const std::string& name, unsigned first_channel, unsigned channel_count,
                                      bool auto_unicast) {
    boost::lock_guard lock(mutex_);
    std::shared_ptr<standard_session_source> source = create_session_source(auto_unicast, any_id);
    if (!source) return;
    const std::uint32_t id = source->session_id();

    Document message(-1);
    Allocator& a = message.GetAllocator();
    message.SetObject();
    rapidjson::ValueRef root(message);
    root.AddMemberRef("path", source_path(id), a);
    rapidjson::ValueRef value = root("value", a);
    value->SetObject();
    value.AddMemberRef("name", name, a).AddMemberRef("io", io_id, a).AddMemberRef("delay", 0u, a);
    rapidjson::ValueRef streams = value("streams", a);
    streams->SetArray();
    Value stream(rapidjson::kObjectType);
    rapidjson::ValueRef s(stream);
    rapidjson::ValueRef map = s("map", a);
    map->SetArray();
    // The map lists device channels in stream order: first 8 and count 8 give 8 to 15.
    for (unsigned c = first_channel; c < first_channel + channel_count; ++c) map->PushBack(c, a);
    s.AddMemberRef("codec", "L24", a);
    // PushBack moves the stream and leaves the local value null, so its map and codec have to be
    // filled in before this.
    streams->PushBack(stream, a);

    source->configure(message);
    sources_[id] = source;
}

void ALSA_device::destroy_all_sources() {
    boost::lock_guard lock(mutex_);
    auto it = sources_.begin();
    while (it != sources_.end()) {
        const std::uint32_t id = it->first;
        ++it;  // the entry at hand goes with the message
        Document message(-1);
        Allocator& a = message.GetAllocator();
        message.SetObject();
        rapidjson::ValueRef{message}.AddMemberRef("path", source_path(id), a);
        // A null value at a source's path is the request to delete it.
        rapidjson::ValueRef{message}("value", a)->SetNull();
        // Goes through the device's configure, which may erase entries of sources_, so no iterator
        // is relied on after this call. The search then starts strictly past id, so the loop ends
        // even if the entry were still there.
        configure(message);
        // configure may delete more than the one entry; go on from the next id still there.
        it = sources_.upper_bound(id);
    }
}

}  // namespace device
