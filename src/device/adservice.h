#pragma once
// The DNS-SD face of the device on one network interface: publishes the device under its
// name and its vendor id (web and RTSP, at the interface server's port) and each session
// source, keeps the names of sessions other devices announce and, when asked, the devices
// seen on the network.
//
// Browse reports arrive on the DNS-SD client's event thread, which takes nothing of the
// device there: each is copied and posted, in order, to a strand of the server's event loop,
// where it takes this service's mutex (and reads the server's address). The register
// operations run on the caller's thread and never wait for the avahi daemon (the
// publications are made on the client's event thread, their outcome logged or handed to
// the callback); not concurrently on one service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "tools/json.h"
#include "tools/lock_rank.h"
#include "zeroconf/client.h"

namespace httprtsp {
class server;
}

namespace device {

class adservice : public std::enable_shared_from_this<adservice> {
public:
    struct device_info {
        std::uint32_t if_port_id = 0;
        bool ourself = false;
        std::string name;
        std::string hostname;
        std::string address;
        std::uint16_t port = 0;
        std::vector<std::string> txt_records;
    };

    // What this service uses of the interface's HTTP/RTSP server: its listening socket (a
    // system error once closed) and its port id; owner is kept alive with the service.
    struct listening_server {
        std::shared_ptr<void> owner;
        std::function<boost::asio::ip::tcp::endpoint()> local_endpoint;
        std::uint32_t port_id = 0;
        std::shared_ptr<boost::asio::io_service> loop;  // where the browse reports run
    };

    // Starts the sessions browse and, with browse_devices, the devices browse. Publications
    // use the port of the server's listening socket; the server is kept alive.
    static std::shared_ptr<adservice> create(std::shared_ptr<httprtsp::server> server,
                                             std::shared_ptr<zeroconf::client> client, bool browse_devices);
    // Withdraws the device publications and stops both browses.
    ~adservice();
    adservice(const adservice&) = delete;
    adservice& operator=(const adservice&) = delete;

    // Publishes name as "_http._tcp" (with txt) and "_rtsp._tcp" in place of the earlier
    // name; an empty name withdraws both. A name DNS-SD cannot carry throws, changing
    // nothing.
    void register_name(const std::string& name, const std::vector<std::string>& txt);
    // Publishes vendor_id under "_ravenna" (and extra, if not empty) as web and RTSP.
    void register_vendor_id(const std::string& vendor_id, std::string extra, const std::vector<std::string>& txt);
    // Publishes one session source; the result holds its shared_ptr<zeroconf::service>, whose
    // release withdraws it. An empty callback waits for the daemon (not for the device).
    boost::any register_session(const std::string& session_name, const std::string& extra,
                                const zeroconf::service::state_callback& callback);

    // Names of the sessions seen on this interface at an address other than our server's.
    std::set<std::string> sources() const;
    // Appends one object per device seen, in name order, to array (a JSON array); member
    // names are constant strings, texts are copied into allocator.
    void devices(rapidjson::PoolValue& array, rapidjson::PoolAllocator& allocator) const;

    // The DNS-SD client this service publishes and browses through.
    std::shared_ptr<zeroconf::client> client() const { return client_; }

    // What the browse reports share with the service. A report holds this (weakly until it
    // runs), never the service itself, so that it can never drop the service's last
    // reference (and release its browses) where it runs.
    struct shared_state {
        listening_server server;
        // Rank 14 in src/THREADS.md (checked in the debug build).
        using mutex_type = tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::advertisement>;
        mutable mutex_type mutex;  // guards devices and sources
        std::map<std::string, std::shared_ptr<device_info>> devices;
        std::set<std::string> sources;
        std::string own_address() const;  // may throw boost::system::system_error
    };

private:
    static std::shared_ptr<adservice> create(listening_server server, std::shared_ptr<zeroconf::client> client,
                                             bool browse_devices);
    adservice(listening_server server, std::shared_ptr<zeroconf::client> client);
    std::uint16_t port() const;

    std::shared_ptr<shared_state> state_;
    std::shared_ptr<zeroconf::client> client_;
    std::shared_ptr<zeroconf::service> vendor_web_, vendor_rtsp_, name_web_, name_rtsp_;
    std::shared_ptr<zeroconf::browser_listener> devices_listener_;
    std::shared_ptr<zeroconf::browser> devices_browse_;
    std::shared_ptr<zeroconf::browser_listener> sources_listener_;
    std::shared_ptr<zeroconf::browser> sources_browse_;
};

}  // namespace device
