/*
 * Keeps the host joined to multicast groups on one interface and counts the users of each, so that
 * the kernel is asked only for the first join and the last leave. Any-source and source-specific
 * memberships share one map, keyed by "group" and "group/source", but have separate socket lists.
 * An entry holds its count and the index of the socket that carries it; sockets are only ever
 * appended, which keeps those indexes valid. The joins, leaves and counters take mutex_, and a
 * join refused by the kernel is logged and returned as false.
 */
#include "Ravenna/device/IGMP.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "tools/log.h"
#include "tools/resolver.h"

namespace {

using boost::asio::ip::udp;
constexpr const char* category = "device_category";

// to_uint gives host byte order while in_addr holds network order, hence the swap.
in_addr to_in_addr(const boost::asio::ip::address_v4& a) {
    in_addr out{};
    out.s_addr = htonl(a.to_uint());
    return out;
}

// Throws with errno as the code, because join has to tell a full socket (ENOBUFS) from other
// failures.
void set_option(udp::socket& s, int option, const void* request, std::size_t size) {
    if (::setsockopt(s.native_handle(), IPPROTO_IP, option, request, socklen_t(size)) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "setsockopt");
}

// An address text holds no slash, so this key cannot meet a plain group key in the shared map.
std::string ssm_key(const std::string& group, const std::string& source) { return group + "/" + source; }

}  // namespace

// An interface address that does not parse throws out of the initializer list. Later failures are
// only logged: the object then exists, but joins on a socket that was never opened return false.
CIGMP::CIGMP(std::string const& address, std::string const& port)
    : interface_address_(boost::asio::ip::make_address(address)),
      io_service_(tools::resolver::get<boost::asio::io_service>(0)) {
    // Made before the try block, so each list has a first socket even when resolving or binding
    // fails.
    any_source_.push_back(std::make_unique<udp::socket>(*io_service_));
    source_specific_.push_back(std::make_unique<udp::socket>(*io_service_));
    try {
        udp::resolver resolver(*io_service_);
        auto results = resolver.resolve(address, port, udp::resolver::numeric_host | udp::resolver::numeric_service);
        endpoint_ = results.begin()->endpoint();
        endpoint_ready_ = true;
        for (auto* list : {&any_source_, &source_specific_}) {
            udp::socket& s = *list->front();
            s.open(endpoint_.protocol());
            // Has to come before bind: both lists, and any further socket, bind to the same
            // address and port, which the kernel would otherwise refuse.
            s.set_option(udp::socket::reuse_address(true));
            s.bind(endpoint_);
        }
    } catch (const std::runtime_error& e) {
        RV_LOG_CAT(category, 3, "runtime error while CIGMP::CIGMP(): %s\n", e.what());
    } catch (const std::exception& e) {
        RV_LOG_CAT(category, 3, "exception error while CIGMP::CIGMP(): %s\n", e.what());
    }
}

// No leave is needed here: the kernel drops a socket's memberships when it is closed.
CIGMP::~CIGMP() {
    boost::system::error_code ignored;
    for (auto& s : any_source_) s->close(ignored);
    for (auto& s : source_specific_) s->close(ignored);
}

// Makes a further socket bound like the first ones; the caller owns it, and a failure to open or
// bind throws.
CIGMP::socket_ptr CIGMP::open_socket() {
    if (!endpoint_ready_) throw std::runtime_error("CIGMP: no local endpoint for a further socket");
    auto s = std::make_unique<udp::socket>(*io_service_);
    s->open(endpoint_.protocol());
    s->set_option(udp::socket::reuse_address(true));
    s->bind(endpoint_);
    return s;
}

// Tries the sockets in order and returns the index of the one that took the membership. With
// Linux's default limit of 20 groups per socket, the 21st group is refused by socket 0 and lands
// on socket 1, opened for it if need be. Room freed by a leave is used again, as the search starts
// at 0 each time.
std::size_t CIGMP::join(std::vector<socket_ptr>& sockets, int option, const void* request, std::size_t size) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        try {
            set_option(*sockets[i], option, request, size);
            return i;
        } catch (const boost::system::system_error& e) {
            // Full: this socket holds the kernel's limit of groups (or of sources of this
            // group). Any other failure is the join's own.
            if (e.code().value() != ENOBUFS) throw;
        }
    }
    // Kept only once it holds the membership: a join that even a fresh socket refuses
    // would otherwise leave one more empty socket behind at every attempt.
    socket_ptr fresh = open_socket();
    set_option(*fresh, option, request, size);
    sockets.push_back(std::move(fresh));
    return sockets.size() - 1;
}

bool CIGMP::JoinMulticastGroup(std::string const& group) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = memberships_.find(group);
    if (it != memberships_.end()) {
        // A repeated join only counts; asking the kernel again for the same group on the same
        // socket would fail.
        ++it->second.count;
        return true;
    }
    try {
        ip_mreq request{};
        request.imr_multiaddr = to_in_addr(boost::asio::ip::make_address(group).to_v4());
        request.imr_interface = to_in_addr(interface_address_.to_v4());
        const std::size_t socket = join(any_source_, IP_ADD_MEMBERSHIP, &request, sizeof request);
        // Recorded only after the kernel has accepted, so a failed join leaves no entry and can be
        // tried again.
        memberships_[group] = {1, socket};
        RV_LOG_CAT(category, 6, "IGMP join %s\n", group.c_str());
        return true;
    } catch (const std::runtime_error& e) {
        RV_LOG_CAT(category, 3, "runtime error while CIGMP::JoinMulticastGroup(%s): %s\n", group.c_str(), e.what());
    } catch (const std::exception& e) {
        RV_LOG_CAT(category, 3, "exception error while CIGMP::JoinMulticastGroup(): %s\n", e.what());
    }
    return false;
}

bool CIGMP::LeaveMulticastGroup(std::string const& group) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = memberships_.find(group);
    if (it == memberships_.end()) return false;
    // After three joins, two leaves take the count from 3 to 1 without touching the kernel; the
    // third goes on to drop the membership.
    if (it->second.count >= 2) {
        --it->second.count;
        return true;
    }
    RV_LOG_CAT(category, 6, "IGMP leave %s\n", group.c_str());
    try {
        ip_mreq request{};
        request.imr_multiaddr = to_in_addr(boost::asio::ip::make_address(group).to_v4());
        request.imr_interface = to_in_addr(interface_address_.to_v4());
        // Memberships belong to a socket, so the drop has to go to the one that joined, found by
        // the stored index.
        set_option(*any_source_.at(it->second.socket), IP_DROP_MEMBERSHIP, &request, sizeof request);
        // Erased only once the drop has succeeded; after a failed one the entry stays with count 1
        // and the leave can be repeated.
        memberships_.erase(it);
        return true;
    } catch (const std::runtime_error& e) {
        RV_LOG_CAT(category, 3, "runtime error while CIGMP::LeaveMulticastGroup(%s): %s\n", group.c_str(), e.what());
    }
    return false;
}

bool CIGMP::Join_SSM_MulticastGroup(std::string const& group, std::string const& source) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    const std::string key = ssm_key(group, source);
    // Logs but does not return: an empty address then fails to parse below, and the join ends as
    // false with nothing stored.
    if (group.empty() || source.empty())
        RV_LOG_CAT(category, 3, "IGMP join_SSM(%s): error missing multicast or source address\n", key.c_str());
    auto it = memberships_.find(key);
    if (it != memberships_.end()) {
        ++it->second.count;
        return true;
    }
    try {
        ip_mreq_source request{};
        request.imr_multiaddr = to_in_addr(boost::asio::ip::make_address(group).to_v4());
        request.imr_interface = to_in_addr(interface_address_.to_v4());
        request.imr_sourceaddr = to_in_addr(boost::asio::ip::make_address(source).to_v4());
        // Each source of a group is a membership of its own, so two sources of one group are two
        // entries and may sit on different sockets.
        const std::size_t socket = join(source_specific_, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request);
        memberships_[key] = {1, socket};
        RV_LOG_CAT(category, 6, "IGMP join_SSM %s\n", key.c_str());
        return true;
    } catch (const std::runtime_error& e) {
        RV_LOG_CAT(category, 3, "runtime error while CIGMP::Join_SSM_MulticastGroup(%s/%s): %s\n", group.c_str(),
                   source.c_str(), e.what());
    } catch (const std::exception& e) {
        RV_LOG_CAT(category, 3, "exception error while CIGMP::Join_SSM_MulticastGroup(): %s\n", e.what());
    }
    return false;
}

bool CIGMP::Leave_SSM_MulticastGroup(std::string const& group, std::string const& source) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    const std::string key = ssm_key(group, source);
    if (group.empty() || source.empty())
        RV_LOG_CAT(category, 3, "IGMP leave_SSM(%s): error missing multicast or source address\n", key.c_str());
    auto it = memberships_.find(key);
    // Also the way out for an empty address, since no join can have stored such a key.
    if (it == memberships_.end()) return false;
    if (it->second.count >= 2) {
        --it->second.count;
        return true;
    }
    RV_LOG_CAT(category, 6, "IGMP leave_SSM %s\n", key.c_str());
    try {
        ip_mreq_source request{};
        request.imr_multiaddr = to_in_addr(boost::asio::ip::make_address(group).to_v4());
        request.imr_interface = to_in_addr(interface_address_.to_v4());
        request.imr_sourceaddr = to_in_addr(boost::asio::ip::make_address(source).to_v4());
        // Drops this source alone; other sources joined for the same group keep their entries and
        // go on being received.
        set_option(*source_specific_.at(it->second.socket), IP_DROP_SOURCE_MEMBERSHIP, &request, sizeof request);
        memberships_.erase(it);
        return true;
    } catch (const std::runtime_error& e) {
        RV_LOG_CAT(category, 3, "runtime error while CIGMP::Leave_SSM_MulticastGroup(%s): %s\n", key.c_str(), e.what());
    }
    return false;
}

// Takes the map's key, so a source-specific membership is asked for as "group/source"; 0 means not
// joined.
std::uint32_t CIGMP::count(std::string const& key) const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = memberships_.find(key);
    return it == memberships_.end() ? 0 : it->second.count;
}

// Counts sockets, not groups: 1 from construction on, and one more each time all the existing ones
// were full.
std::size_t CIGMP::any_source_sockets() const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return any_source_.size();
}

std::size_t CIGMP::source_specific_sockets() const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return source_specific_.size();
}
