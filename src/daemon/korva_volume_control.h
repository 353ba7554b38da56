#pragma once
// The set of paired-DAC clients of every DAC that plays this daemon's source: volume,
// mute, logo and heartbeat commands go to all of them, the current volume is read back
// from one (the reference DAC), and every DAC's reports reach one listener.
//
// Locking: command_mutex_ serialises registration and the commands for their whole
// duration (including the calls into the clients and a removed client's Stop);
// map_mutex_ guards the map, the slot connections and the reference key and is held only
// briefly, never while calling a client that may block: so a client signalling on its
// listener thread while a command holds command_mutex_ only waits for map_mutex_. Order:
// command_mutex_, then map_mutex_. A replaced client is released after both are let go
// (its destruction joins its listener thread, which may be waiting in a slot).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/signals2/connection.hpp>

#include "daemon/korva_device_client.h"

template <typename T>
class DeviceClientMap : public std::map<std::string, std::shared_ptr<T>> {
public:
    // "a.b.c.d:port": the first field goes into the least significant byte. false when a
    // separator is missing; a field that is not a number throws boost::bad_lexical_cast.
    static bool parse_addr_port_string(const std::string& text, unsigned& address, unsigned short& port) {
        std::size_t pos = 0;
        unsigned a = 0;
        for (int i = 0; i < 4; ++i) {
            const std::size_t end = text.find_first_of(".:", pos);
            if (end == std::string::npos) return false;
            a |= (boost::lexical_cast<unsigned>(text.substr(pos, end - pos)) & 0xff) << (8 * i);
            pos = end + 1;
        }
        port = boost::lexical_cast<unsigned short>(text.substr(pos));
        address = a;
        return true;
    }

    // The client under key, or null; an entry holding null is erased.
    std::shared_ptr<T> getDeviceClientByAddressPort(const std::string& key) {
        auto it = this->find(key);
        if (it == this->end()) return nullptr;
        if (!it->second) {
            this->erase(it);
            return nullptr;
        }
        return it->second;
    }
};

class KORVAVolumeControl {
public:
    class Listener {
    public:
        virtual void SelectedGainChanged(int gain) = 0;
        virtual void SelectedMuteChanged(bool mute) = 0;
        virtual void MainGainChanged(int gain) = 0;
        virtual void MainMuteChanged(bool mute) = 0;
        virtual void HeadphoneGainChanged(int gain) = 0;
        virtual void HeadphoneMuteChanged(bool mute) = 0;
        virtual void VolumeControlChanged(bool headphone) = 0;

    protected:
        ~Listener() = default;
    };

    explicit KORVAVolumeControl(Listener& listener) : listener_(listener) {}
    virtual ~KORVAVolumeControl();

    // address: first octet in the most significant byte.
    int register_device(unsigned address, unsigned short port);
    int unregister_device(unsigned address, unsigned short port);
    static std::string make_address_port_string(unsigned address, unsigned short port);

    void set_main_gain(int gain);
    void set_main_mute(bool mute);
    void set_headphone_gain(int gain);
    void set_headphone_mute(bool mute);
    void enable_alive_heartbeat_check(bool on);
    void broadcast_alive_heartbeat();
    void set_player_logo(CKORVADeviceClient::EKORVALogoType logo);
    void set_selected_gain(int gain);
    void set_selected_mute(bool mute);

    int get_main_gain();
    bool get_main_mute();
    int get_headphone_gain();
    bool get_headphone_mute();
    int get_selected_gain();
    bool get_selected_mute();

    // The slots connected to every registered client.
    void MainGainChanged(int gain);
    void MainMuteChanged(bool mute);
    void HeadphoneGainChanged(int gain);
    void HeadphoneMuteChanged(bool mute);
    void VolumeControlChanged(bool headphone);

private:
    std::shared_ptr<CKORVADeviceClient> reference();
    std::vector<std::shared_ptr<CKORVADeviceClient>> clients();

    DeviceClientMap<CKORVADeviceClient> device_clients_;
    Listener& listener_;
    // command_mutex_ is held for one command fanned out to the DACs, map_mutex_ (the map only)
    // inside it; both rank 14 in src/THREADS.md.
    std::recursive_mutex command_mutex_;
    std::mutex map_mutex_;
    std::string reference_key_;
    std::atomic<bool> headphone_selected_{false};
    std::map<std::string, std::vector<boost::signals2::scoped_connection>> connections_;
};
