#pragma once
// Multicast group memberships of one interface port. The first request for a group joins
// it, further requests are counted, the last leave drops it; any-source and
// source-specific memberships each have their own sockets. The kernel sends the IGMP
// reports: the sockets never send or receive, they only hold memberships.
//
// The kernel holds at most net.ipv4.igmp_max_memberships groups per socket (20 by
// default) and igmp_max_msf sources per group: when every socket of a kind is full
// (ENOBUFS), a further socket of the same kind, bound the same way, takes the membership.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/recursive_mutex.hpp>

class CIGMP {
public:
    // address: the port's IPv4 address (a bad text throws); port: the local port the
    // sockets bind. Needs the registry's event loop at slot 0. Socket set-up failures are
    // logged and leave the object usable with failing joins.
    CIGMP(std::string const& address, std::string const& port);
    ~CIGMP();
    CIGMP(const CIGMP&) = delete;
    CIGMP& operator=(const CIGMP&) = delete;

    // true when the membership is held afterwards.
    bool JoinMulticastGroup(std::string const& group);
    // true when one use of a held group was released.
    bool LeaveMulticastGroup(std::string const& group);
    bool Join_SSM_MulticastGroup(std::string const& group, std::string const& source);
    bool Leave_SSM_MulticastGroup(std::string const& group, std::string const& source);

    // Users of a key ("group" or "group/source"); 0 when not held.
    std::uint32_t count(std::string const& key) const;
    // Sockets of each kind opened so far (at least 1).
    std::size_t any_source_sockets() const;
    std::size_t source_specific_sockets() const;

private:
    using socket_ptr = std::unique_ptr<boost::asio::ip::udp::socket>;

    struct membership {
        std::uint32_t count;
        std::size_t socket;  // index in its kind's socket list
    };

    // Opens and binds one socket of a kind to the resolved endpoint; throws on failure.
    socket_ptr open_socket();
    // Joins on the first socket of the list with room, opening another when all are full.
    // Throws boost::system::system_error on failure; gives the socket's index.
    std::size_t join(std::vector<socket_ptr>& sockets, int option, const void* request, std::size_t size);

    // Lock: mutex_ guards every member below and is held for each whole operation, socket
    // options included. Order: the device mutex (when the caller holds it) first, then
    // this; nothing else is locked or called back under it.
    // Rank 14 in src/THREADS.md.
    mutable boost::recursive_mutex mutex_;
    boost::asio::ip::address interface_address_;
    std::map<std::string, membership> memberships_;
    std::shared_ptr<boost::asio::io_service> io_service_;
    bool endpoint_ready_ = false;
    boost::asio::ip::udp::endpoint endpoint_;
    std::vector<socket_ptr> any_source_;       // [0] always exists
    std::vector<socket_ptr> source_specific_;  // [0] always exists
};
