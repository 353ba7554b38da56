/*
 * Keeps the network part of the device's settings as a JSON tree and lets clients read, change and
 * save it. The constructor fills the tree with one interface entry per RTSP server; init must
 * follow with the owning device, because without it configure and publish_all just log and return.
 * A change message enters through configure, is checked as a whole by check_configuration, and is
 * then applied setting by setting. Settings such as the address and DSCP are written into the tree
 * here, while PTP settings go to the device's hooks and come back through check_PTP. The device
 * mutex is taken before mutex_, so new code must keep that order.
 */
#include "Ravenna/device/device_network_base.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_helpers.h"
#include "Ravenna/device/device_network_internal.h"
#include "device/fields.h"
#include "device/follow_path.h"
#include "device/value_checks.h"
#include "httprtsp/server.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

using namespace network_detail;

namespace {

constexpr int network_allocator_id = 0x500000B;
constexpr unsigned default_dscp = 34;
constexpr const char* interface_path = "$.network.interfaces[";

// Absent and non-text values both give an empty string, so callers that must tell them apart test
// the pointer or IsString themselves. The explicit length keeps text with an embedded zero byte
// whole.
std::string text_of(const Value* v) { return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string(); }

// A setting read as an unsigned 32-bit number, null as 0 and a negative integer by its
// bits (so that the 8-bit settings take their low bits). A number beyond 32 bits reads as
// the largest one, so range checks refuse it instead of seeing its low bits. Anything
// else is not a number: false.
bool read_u32(const Value& v, std::uint32_t& out) {
    if (v.IsNull()) {
        out = 0;
    } else if (v.IsUint()) {
        out = v.GetUint();
    } else if (v.IsInt()) {
        out = static_cast<std::uint32_t>(v.GetInt());
    } else if (v.IsUint64() || v.IsInt64()) {
        // IsInt64 is also true for large positive numbers, so the sign has to be tested.
        // 5000000000 becomes 0xFFFFFFFF, while a negative number below the 32-bit range keeps its
        // low 32 bits.
        out = v.IsInt64() && v.GetInt64() < 0 ? static_cast<std::uint32_t>(v.GetInt64()) : 0xFFFFFFFFu;
    } else if (v.IsDouble() && std::isfinite(v.GetDouble()) && v.GetDouble() == std::floor(v.GetDouble()) &&
               v.GetDouble() >= -2147483648.0 && v.GetDouble() <= 4294967295.0) {
        const double d = v.GetDouble();
        // Converting a negative double straight to an unsigned type is undefined in C++, so it
        // goes through int32 first: -1.0 becomes -1 and then 0xFFFFFFFF. The range test above
        // keeps both casts within their limits.
        out = d < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) : static_cast<std::uint32_t>(d);
    } else {
        return false;
    }
    return true;
}

// The setting at target in the message, read as a number; false when absent or not a number.
bool number_at(const char* target, const Value& value, const std::string& path, std::uint32_t& out) {
    // On false, out keeps whatever it held before. Callers reuse one variable for several
    // settings, so they must test the result before using the number.
    const Value* v = follow_path(target, value, path);
    if (!v) return false;
    if (read_u32(*v, out)) return true;
    RV_LOG(4, "%s: not a number: %s\n", target, rapidjson::ConstValueRef(*v).ToString().c_str());
    return false;
}

// A text shorter than the prefix compares as different, so it needs no length check of its own.
bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// The first "$.network.interfaces[<digits>]" in path, as a search would find it; the
// index throws std::out_of_range beyond 32 bits.
bool interface_index(const std::string& path, unsigned& index) {
    // For "$.network.interfaces[12].address" the scan starts after the bracket, stops at "]" with
    // two digits and gives 12. What follows the bracket is not looked at.
    const std::size_t prefix = std::strlen(interface_path);
    for (std::size_t at = path.find(interface_path); at != std::string::npos; at = path.find(interface_path, at + 1)) {
        std::size_t i = at + prefix, digits = 0;
        while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i, ++digits;
        // No digits, or no closing bracket right after them, means this is not an index, and the
        // search goes on one character further.
        if (digits == 0 || i >= path.size() || path[i] != ']') continue;
        std::uint64_t n = 0;
        // The limit is tested after each digit, so n is at most 0xFFFFFFFF before the next
        // multiplication and the 64-bit sum cannot wrap, however many digits there are.
        for (std::size_t j = at + prefix; j < i; ++j) {
            n = n * 10 + unsigned(path[j] - '0');
            if (n > 0xFFFFFFFFull) throw std::out_of_range("interface index out of range");
        }
        index = unsigned(n);
        return true;
    }
    return false;
}

bool valid_interface_address(const std::string& text) {
    std::uint32_t a = 0;
    return ConvertIP_Strict(text, a) && a >= 0x01000000u && a <= 0xDFFFFFFFu;
}

// One bits contiguous from the top, at least one.
bool valid_netmask(const std::string& text) {
    std::uint32_t m = 0;
    // Zero needs its own test: its complement is all ones, adding one wraps to 0, and the bit test
    // below would accept it.
    if (!ConvertIP_Strict(text, m) || m == 0) return false;
    const std::uint32_t host = ~m;
    return (host & (host + 1)) == 0;
}

// Gives an empty string for a null pointer, for a family other than IPv4 and IPv6, and when the
// conversion fails. The buffer has the IPv6 size, which also holds any IPv4 text.
std::string sockaddr_text(const sockaddr* sa) {
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (!sa) return std::string();
    if (sa->sa_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buffer, sizeof buffer))
            return std::string();
    } else if (sa->sa_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buffer, sizeof buffer))
            return std::string();
    } else {
        return std::string();
    }
    return buffer;
}

}  // namespace

// --- construction --------------------------------------------------------------------

device_network_base::device_network_base() : state_(network_allocator_id) {
    const auto servers = tools::resolver::get_all<httprtsp::server>();
    port_count_ = static_cast<std::uint8_t>(servers.size() % 256);
    Allocator& a = state_.GetAllocator();
    state_.SetObject();
    rapidjson::ValueRef root(state_);

    // gethostname may leave a cut name without a terminator. It is told the buffer is one byte
    // shorter than it is, so the last zero stays in place and the text always ends.
    std::vector<char> name(tools::limits::network_hostname_buffer, '\0');
    errno = 0;
    std::string hostname;
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        // A failure that sets no errno is let through and leaves the hostname empty.
        if (errno != 0) throw boost::system::system_error(errno, boost::system::system_category(), "gethostname");
    } else {
        hostname = name.data();
        // Drops the mDNS suffix, so "studio.local" is stored as "studio".
        const std::size_t local = hostname.rfind(".local");
        if (local != std::string::npos) hostname.erase(local);
    }
    set_fixed(root(fields::hostname, a), hostname, hostname_capacity, a);

    // This reference points into the root's member storage, which may move when a member is added.
    // That is why qos is added after the loop, once the reference is no longer used.
    Value& interfaces = root(fields::interfaces, a);
    interfaces.SetArray();
    interfaces.Reserve(rapidjson::SizeType(servers.size()), a);
    macs_.reserve(servers.size());
    domains_.reserve(servers.size());
    for (const auto& server : servers) {
        const boost::asio::ip::tcp::endpoint endpoint = server->local_endpoint();
        const std::string address = endpoint.address().to_string();
        std::string ifname, netmask, broadcast, mac;
        // The result is not tested: a server whose address matches no interface still gets an
        // entry, with empty name, netmask and MAC, so the port numbers stay in step with the
        // servers. This is also the case for an IPv6 listener, as the lookup compares IPv4
        // addresses only.
        get_if_addresses_from_ip(address, ifname, netmask, broadcast, mac);

        Value entry(rapidjson::kObjectType);
        rapidjson::ValueRef e(entry);
        e.AddMemberRef(k_link, true, a);
        e.AddMemberRef(k_config, 1u, a);
        // An IPv6 listener's text is longer than an IPv4 one: never cut it.
        set_fixed(e(k_address, a), address, std::max<unsigned>(address_capacity, unsigned(address.size())), a);
        set_fixed(e(k_ifname, a), ifname, unsigned(ifname.size()), a);
        set_fixed(e(k_netmask, a), netmask, address_capacity, a);
        // A placeholder until init asks get_default_gateway for each port.
        set_fixed(e(k_gateway, a), "0.0.0.0", address_capacity, a);
        // PushBack moves the entry into the array and leaves the local value null, so e must not
        // be used after this line.
        interfaces.PushBack(entry, a);
        macs_.push_back(mac);
        domains_.emplace_back();
    }

    root(k_qos, a)(fields::dscp, a).get().SetUint(default_dscp);
}

device_network_base::~device_network_base() = default;

// Finds the interface that carries the IPv4 address ip and fills in its details. The system lists
// an interface once per address, so the MAC comes from a second walk for the link-layer entry of
// the same name. Without a match it returns false and leaves the outputs alone. True only means
// that the interface was found: netmask, broadcast and mac can still be unset.
bool device_network_base::get_if_addresses_from_ip(const std::string& ip, std::string& name, std::string& netmask,
                                                   std::string& broadcast, std::string& mac) const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        RV_LOG(3, "getifaddrs failed: %s\n", std::strerror(errno));
        return false;
    }
    // Frees the list on each way out. The match pointer and the names point into the list, so
    // results are copied into the caller's strings before the return.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);

    const ifaddrs* match = nullptr;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) {
            RV_LOG(4, "Cannot retrieve the address of Interface: %s\n", i->ifa_name ? i->ifa_name : "");
            continue;
        }
        if (i->ifa_addr->sa_family != AF_INET || sockaddr_text(i->ifa_addr) != ip) continue;
        match = i;
        break;
    }
    if (!match) return false;

    name = match->ifa_name ? match->ifa_name : "";
    if (match->ifa_netmask)
        netmask = sockaddr_text(match->ifa_netmask);
    else
        RV_LOG(4, "Cannot retrieve the netmask of Interface: %s\n", name.c_str());
    // On Linux the broadcast address and the point-to-point peer address share one field, so the
    // flag must be tested first to know which of the two it holds.
    if ((match->ifa_flags & IFF_BROADCAST) && match->ifa_broadaddr)
        broadcast = sockaddr_text(match->ifa_broadaddr);
    else if (match->ifa_flags & IFF_POINTOPOINT)
        RV_LOG(4, "Cannot retrieve the broadcast (point to point adress) address of Interface: %s\n", name.c_str());
    else
        RV_LOG(4, "Cannot retrieve the broadcast address of Interface: %s\n", name.c_str());
    RV_LOG(6, "Interface: %s\tAddress: %s, %s, %s\n", name.c_str(), ip.c_str(), netmask.c_str(), broadcast.c_str());

    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || !i->ifa_name || name != i->ifa_name) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        // An Ethernet MAC has six bytes, though the address field of sockaddr_ll has room for
        // eight.
        mac = make_physical_address(ll->sll_addr, 6);
        break;
    }
    return true;
}

// Writes two lower-case hex digits per byte with dashes between, so the bytes 0x00 0x1B give
// "00-1b". Length zero gives an empty string.
std::string device_network_base::make_physical_address(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// --- start -------------------------------------------------------------------------

std::shared_ptr<device_base> device_network_base::lock_device() const {
    return std::dynamic_pointer_cast<device_base>(owner_.lock());
}

// Ties this object to its device, then completes what the constructor could not: the gateways and
// the PTP setup. The owner is checked before it is stored, so a failed call throws and leaves
// owner_ as it was.
void device_network_base::init(std::weak_ptr<device> owner) {
    auto locked = owner.lock();
    if (!locked || !std::dynamic_pointer_cast<device_base>(locked)) {
        RV_LOG(3, "device not found in tools::resolver!\n");
        throw std::runtime_error("device not found in tools::resolver!");
    }
    owner_ = owner;
    auto d = lock_device();
    if (!d) return;
    // Held to the end of the function, so init_PTP also runs with the device mutex locked.
    boost::lock_guard device_lock(d->device_mutex());
    Value& interfaces = state_[fields::interfaces];
    for (rapidjson::SizeType port = 0; port < interfaces.Size(); ++port) {
        std::string gateway;
        get_default_gateway(text_of(find(interfaces[port], k_ifname)), gateway);
        rapidjson::ValueRef(interfaces[port])[k_gateway].UpdateString(gateway);
    }
    init_PTP(*d);
}

// Finds no gateway and leaves the argument untouched, so an init that ends up here hands an empty
// text to UpdateString.
bool device_network_base::get_default_gateway(const std::string&, std::string&) const { return false; }

// --- state copies ------------------------------------------------------------------

void device_network_base::store_state(Value& state, Allocator& allocator, bool for_save) const {
    store_network_state(rapidjson::ValueRef(state)(fields::network, allocator), allocator, for_save);
}

// Copies the tree into value and adjusts the copy alone; state_ stays as it is. For saving, it
// drops the hostname and interfaces, which the constructor builds anew from the machine, along
// with the PTP status and the master's GMID.
void device_network_base::store_network_state(Value& value, Allocator& allocator, bool for_save) const {
    rapidjson::ValueRef(value).CopyFrom(state_, allocator);
    if (Value* interfaces = find(value, fields::interfaces)) {
        for (rapidjson::SizeType port = 0; port < port_count_ && port < interfaces->Size(); ++port) {
            Value& entry = (*interfaces)[port];
            Value* config = find(entry, k_config);
            if (config && !config->IsNull() && !(config->IsNumber() && config->GetDouble() == 0) &&
                starts_with(text_of(find(entry, k_address)), "169.254."))
                config->SetUint(2);
        }
    }
    if (for_save) {
        // Erased in order, so the saved text keeps the document's member order.
        value.EraseMember(fields::hostname);
        value.EraseMember(fields::interfaces);
        // Looked up after the erasures above, because erasing a member shifts those behind it and
        // would leave an earlier pointer on the wrong one. For the same reason the master is dealt
        // with before Status is erased from PTP.
        if (Value* PTP = find(value, k_PTP)) {
            if (Value* master = find(*PTP, k_Master)) master->EraseMember(k_GMID);
            PTP->EraseMember(k_Status);
        }
        return;
    }
    // Reached only for copies meant for clients, so the mode is never part of the saved text.
    if (is_ST2022_7_available()) rapidjson::ValueRef(value).AddMemberRef(k_ST2022_7_mode, get_ST2022_7_mode(), allocator);
}

// Sends the whole network state in the form configure takes: a value together with the path
// "$.network". The copy is made with the document's own allocator, so its data lives as long as
// the shared document does.
void device_network_base::publish_all() const {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return;
    }
    auto doc = std::make_shared<Document>(network_allocator_id);
    doc->SetObject();
    Allocator& a = doc->GetAllocator();
    Value copy;
    store_network_state(copy, a, false);
    rapidjson::ValueRef(*doc).AddMemberRef(fields::value, copy, a).AddMemberRef(fields::path, "$.network", a);
    d->publish(channels::settings_channel, doc, true);
}

// --- readers -----------------------------------------------------------------------

std::string device_network_base::PTP_clock_domain() const {
    guard lock(mutex_);
    return "PTPv2 " + std::to_string(unsigned(PTP_config_.ui8Domain));
}

// Read without mutex_, so this never waits for a running configure. Relaxed order promises nothing
// between the two atomics: a reader may see a new domain next to an old GMID.
std::uint8_t device_network_base::PTP_domain() const { return domain_.load(std::memory_order_relaxed); }
std::uint64_t device_network_base::PTP_GMID() const { return GMID_.load(std::memory_order_relaxed); }

// Returns the plain DSCP, 0 when it is absent or not a number. It is not shifted, so a caller that
// fills the IP TOS byte has to move it up two bits itself.
std::uint8_t device_network_base::stream_qos() const {
    const Value* qos = find(state_, k_qos);
    const Value* dscp = qos ? find(*qos, fields::dscp) : nullptr;
    std::uint32_t n = 0;
    if (dscp) read_u32(*dscp, n);
    return static_cast<std::uint8_t>(n);
}

namespace {
// An unknown port, a missing key and a value that is not text all read as an empty string, so the
// getters below need no checks for these.
std::string port_text(const Value& state, unsigned port, const char* key) {
    const Value* interfaces = find(state, fields::interfaces);
    if (!interfaces || !interfaces->IsArray() || port >= interfaces->Size()) return std::string();
    return text_of(find((*interfaces)[port], key));
}
}  // namespace

std::string device_network_base::if_name(unsigned port) const {
    return port < port_count_ ? port_text(state_, port, k_ifname) : std::string();
}
std::string device_network_base::if_physical_address(unsigned port) const {
    return port < macs_.size() ? macs_[port] : std::string();
}
std::string device_network_base::if_domain(unsigned port) const {
    return port < domains_.size() ? domains_[port] : std::string();
}
std::string device_network_base::if_address(unsigned port) const { return port_text(state_, port, k_address); }
std::string device_network_base::if_netmask(unsigned port) const { return port_text(state_, port, k_netmask); }
std::string device_network_base::if_gateway(unsigned port) const { return port_text(state_, port, k_gateway); }
std::string device_network_base::hostname() const { return text_of(find(state_, fields::hostname)); }

// The regular poll passes false; configure passes true after the device has refused a PTP change.
void device_network_base::on_timer() { check_PTP(false); }

// --- configuration -----------------------------------------------------------------

void device_network_base::configure(const Value& message) {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return;
    }
    boost::lock_guard device_lock(d->device_mutex());
    const std::string path = text_of(find(message, fields::path));
    const Value* found_value = find(message, fields::value);
    // Stands in for a missing value, so the code below can treat it as null. It is static so that
    // the reference stays valid.
    static const Value null_value;
    const Value& value = found_value ? *found_value : null_value;
    Allocator& a = state_.GetAllocator();
    bool echo = false;
    check_configuration(path, value);

    if (const Value* hostname = follow_path("$.network.hostname", value, path)) {
        guard lock(mutex_);
        if (hostname->IsString())
            set_fixed(state_[fields::hostname], text_of(hostname), hostname_capacity, a);
        else
            RV_LOG(4, "hostname: not a text: %s\n", rapidjson::ConstValueRef(*hostname).ToString().c_str());
    } else if (const Value* mode = follow_path("$.network.ST2022_7_mode", value, path)) {
        guard lock(mutex_);
        set_ST2022_7_mode(rapidjson::ConstValueRef(*mode).GetBool());
        echo = true;
    } else {
        unsigned port = 0;
        // The port comes from the path alone. configure_interface publishes the message itself, so
        // echo stays false here and the message is not sent twice.
        if (interface_index(path, port)) {
            guard lock(mutex_);
            configure_interface(*d, message, path, port);
        }
    }

    std::uint32_t dscp = 0;
    if (number_at("$.network.qos.dscp", value, path, dscp)) {
        bool updated = false;
        {
            guard lock(mutex_);
            Value& current = rapidjson::ValueRef(state_)(k_qos, a)(fields::dscp, a);
            std::uint32_t old = 0;
            const bool known = read_u32(current, old);
            // Sending the value already stored changes nothing, so streams are not disturbed and
            // no echo goes out. A stored value that is not a number is replaced in any case.
            if (!known || old != dscp) {
                current.SetUint(dscp);
                updated = true;
            }
        }
        // The guard's block has ended, so the device hook runs without mutex_ held.
        if (updated) {
            d->on_stream_dscp_updated();
            echo = true;
        }
    }

    // PTP settings: the device takes them through its hooks; the records change only when
    // a poll reads them back, and a refused change forces a poll so clients see the truth.
    bool check = false, force = false;
    if (follow_path("$.network.PTP", value, path)) {
        guard lock(mutex_);
        // Starts from the recorded settings, so a message with just the Domain keeps the present
        // DSCP. The hook then gets a complete configuration.
        CPTPConfig config = PTP_config_;
        std::uint32_t n = 0;
        if (number_at("$.network.PTP.Domain", value, path, n)) config.ui8Domain = std::uint8_t(n & 0xFF);
        if (number_at("$.network.PTP.DSCP", value, path, n)) config.ui8DSCP = std::uint8_t(n & 0xFF);
        if (config != PTP_config_) {
            check = true;
            // Unlike the DSCP hook above, this one is called with mutex_ held, and so is the
            // master hook below.
            if (!d->device_specific_set_PTP_configuration(config)) force = true;
        }
    }
    if (follow_path("$.network.PTP.Master", value, path)) {
        guard lock(mutex_);
        CPTPMasterInfo master = PTP_master_;
        std::uint32_t n = 0;
        if (const Value* v = follow_path("$.network.PTP.Master.Manual", value, path))
            master.ui8Manual = rapidjson::ConstValueRef(*v).GetBool() ? 1 : 0;
        if (number_at("$.network.PTP.Master.Prio1", value, path, n)) {
            // Negative input is caught here too: -1 arrives as 0xFFFFFFFF, which is above 255.
            if (n > 255) checks::refuse("Invalid priority.");
            master.ui8Prio1 = std::uint8_t(n);
        }
        if (number_at("$.network.PTP.Master.Class", value, path, n)) {
            if (n > 255) checks::refuse("Invalid class.");
            master.ui8Class = std::uint8_t(n);
        }
        if (number_at("$.network.PTP.Master.Accuracy", value, path, n)) {
            if (n > 255) checks::refuse("Invalid class.");
            master.ui8Accuracy = std::uint8_t(n);
        }
        if (number_at("$.network.PTP.Master.Prio2", value, path, n)) {
            if (n > 255) checks::refuse("Invalid priority.");
            master.ui8Prio2 = std::uint8_t(n);
        }
        if (const Value* v = follow_path("$.network.PTP.Master.SlaveOnly", value, path))
            master.ui8SlaveOnly = rapidjson::ConstValueRef(*v).GetBool() ? 1 : 0;
        if (number_at("$.network.PTP.Master.DelayMechanism", value, path, n)) {
            if (n > 1) checks::refuse("Invalid priority.");
            master.i8DelayMechanism = std::int8_t(n);
        }
        // A signed setting, so there is no upper test here; check_configuration has held it to
        // -128 to 127. The low byte restores the sign: -3 arrives as 0xFFFFFFFD, the mask leaves
        // 0xFD, and the cast gives -3 again.
        if (number_at("$.network.PTP.Master.Announce", value, path, n))
            master.i8Announce = static_cast<std::int8_t>(static_cast<std::uint8_t>(n & 0xFF));
        if (number_at("$.network.PTP.Master.Sync", value, path, n))
            master.i8Sync = static_cast<std::int8_t>(static_cast<std::uint8_t>(n & 0xFF));
        // The GMID is not taken from the message. Kept at its recorded value, it cannot make the
        // comparison below see a change.
        master.ui64GMID = PTP_master_.ui64GMID;
        if (master != PTP_master_) {
            check = true;
            if (!d->device_specific_set_PTP_master_info(master)) force = true;
        }
    }
    // One poll serves both blocks, after their guards on mutex_ are released. It is forced if
    // either hook refused.
    if (check) check_PTP(force);

    if (echo) d->publish_copy(channels::settings_channel, message, false);
}

// Checks the shape of the message, the range of each setting in it, and whether its path is known
// at all. It changes nothing. A new setting needs a row in one of the two tables, or a path that
// names it is refused.
void device_network_base::check_configuration(const std::string& path, const Value& value) const {
    struct setting {
        const char* target;
        enum { flag, number, text, address, netmask } kind;
        // What these mean depends on the kind: for a number they are the allowed range, for a text
        // high is the greatest length. The other kinds ignore them.
        std::int64_t low, high;
    };
    static const setting settings[] = {
        {"$.network.hostname", setting::text, 0, hostname_capacity},
        {"$.network.ST2022_7_mode", setting::flag, 0, 0},
        {"$.network.qos.dscp", setting::number, 0, 63},
        {"$.network.PTP.Domain", setting::number, 0, 127},  // AES67's domains
        {"$.network.PTP.DSCP", setting::number, 0, 63},
        {"$.network.PTP.Master.Manual", setting::flag, 0, 0},
        {"$.network.PTP.Master.Prio1", setting::number, 0, 255},
        {"$.network.PTP.Master.Class", setting::number, 0, 255},
        {"$.network.PTP.Master.Accuracy", setting::number, 0, 255},
        {"$.network.PTP.Master.Prio2", setting::number, 0, 255},
        {"$.network.PTP.Master.SlaveOnly", setting::flag, 0, 0},
        {"$.network.PTP.Master.DelayMechanism", setting::number, 0, 1},
        {"$.network.PTP.Master.Announce", setting::number, -128, 127},
        {"$.network.PTP.Master.Sync", setting::number, -128, 127},
    };
    static const setting port_settings[] = {
        {".config", setting::number, 0, 0xFFFFFFFFll},
        {".address", setting::address, 0, 0},
        {".netmask", setting::netmask, 0, 0},
        {".gateway", setting::text, 0, address_capacity},
    };
    bool known = path == "$.network";
    // The places that hold settings take only their own shape: anything else would be
    // answered as a success that changed nothing.
    auto kind = [](const Value& v) -> std::string {
        if (v.IsArray()) return "an array of " + std::to_string(v.Size());
        if (v.IsString()) return "a text";
        if (v.IsNumber()) return "a number";
        if (v.IsBool()) return "a bool";
        if (v.IsNull()) return "null";
        return "an object";
    };
    auto object_at = [&](const std::string& target) {
        const Value* v = follow_path(target, value, path);
        if (v && !v->IsObject()) checks::refuse("the value of " + target + " must be an object, not " + kind(*v));
    };
    for (const char* target : {"$.network", "$.network.qos", "$.network.PTP", "$.network.PTP.Master"}) object_at(target);
    if (const Value* v = follow_path("$.network.interfaces", value, path)) {
        if (!v->IsArray()) checks::refuse("the value of $.network.interfaces must be an array, not " + kind(*v));
        // Fewer entries than ports are fine, but an entry beyond the last port would have nowhere
        // to go.
        if (v->Size() > port_count_)
            checks::refuse("$.network.interfaces has " + std::to_string(v->Size()) + " entries; the device has " +
                           std::to_string(port_count_) + " interface ports");
    }
    for (unsigned p = 0; p < port_count_; ++p) object_at(interface_path + std::to_string(p) + "]");
    auto check = [&](const std::string& target, const setting& s) {
        // PTP settings are taken as a whole object ("$.network.PTP", "$.network.PTP.Master")
        // or from above it; a path to one of them alone is none the device takes.
        const std::string taken_at = target.compare(0, 14, "$.network.PTP.") == 0 ? target.substr(0, target.rfind('.'))
                                                                                 : target;
        // A path is known if it names the setting or something that contains it. "$.network.qos"
        // covers "$.network.qos.dscp" because the next character is a dot; "$.network.q" does not,
        // as the next one is "o". An empty path fails too, since the character after it would be
        // "$".
        known = known || taken_at == path ||
                (taken_at.compare(0, path.size(), path) == 0 &&
                 (taken_at[path.size()] == '.' || taken_at[path.size()] == '['));
        const Value* v = follow_path(target, value, path);
        if (!v) return;
        // The last part of the target, such as "dscp", used as the name in messages. It points
        // into target, so it is valid only during this call.
        const char* what = target.c_str() + target.rfind('.') + 1;
        switch (s.kind) {
            case setting::flag: checks::flag(*v, what); break;
            case setting::number: checks::integer(*v, what, s.low, s.high); break;
            case setting::text: checks::text(*v, what, std::size_t(s.high)); break;
            case setting::address:
                if (!valid_interface_address(checks::text(*v, what, address_capacity)))
                    checks::refuse("Wrong IP address " + text_of(v) + " must be included in [1.0.0.0 -> 223.255.255.255]");
                break;
            case setting::netmask:
                if (!valid_netmask(checks::text(*v, what, address_capacity)))
                    checks::refuse("Invalid netmask " + text_of(v));
                break;
        }
    };
    for (const auto& s : settings) check(s.target, s);
    for (unsigned p = 0; p < port_count_; ++p)
        for (const auto& s : port_settings) check(interface_path + std::to_string(p) + "]" + s.target, s);
    // Decided last, because the answer is settled only when the targets of all ports have been
    // compared with the path.
    if (!known) checks::refuse("Unknown path: " + tools::quoted_prefix(path));
}

// Applies a message to one port's entry. configure calls it with both the device mutex and mutex_
// held. Config and gateway are each taken on their own, while address and netmask are taken
// together or not at all.
void device_network_base::configure_interface(device_base& d, const Value& message, const std::string& path,
                                              unsigned port) {
    Value& interfaces = state_[fields::interfaces];
    // The port number comes from the client's path, so it is checked against the array before it
    // is used as an index.
    if (!interfaces.IsArray() || port >= interfaces.Size()) return;
    Value& entry = interfaces[port];
    const Value* found_value = find(message, fields::value);
    static const Value null_value;
    const Value& value = found_value ? *found_value : null_value;
    const std::string prefix = std::string(interface_path) + std::to_string(port) + "]";
    bool changed = false;

    std::uint32_t config = 0;
    if (number_at((prefix + ".config").c_str(), value, path, config)) {
        Value& current = entry[k_config];
        std::uint32_t old = 0;
        if (!read_u32(current, old) || old != config) changed = true;
        // Written even when the number is the same, which turns a stored null or double into a
        // plain unsigned number without counting as a change.
        current.SetUint(config);
    }

    bool bad_address = false, duplicate = false, bad_netmask = false;
    const Value* address = follow_path(prefix + ".address", value, path);
    const std::string address_text = text_of(address);
    if (address) {
        if (!address->IsString() || !valid_interface_address(address_text)) {
            RV_LOG(3, "Wrong IP address %s must be included in  [1.0.0.0 -> 223.255.255.255]\n",
                   address->IsString() ? address_text.c_str() : rapidjson::ConstValueRef(*address).ToString().c_str());
            d.publish_all();
            bad_address = true;
        }
        if (get_ST2022_7_mode()) {
            // In this mode ports 0 and 1 are compared with each other, and any further port with
            // port 0. A device with a single port has no other entry, which the size test below
            // covers.
            const unsigned other = port == 0 ? 1 : 0;
            if (other < interfaces.Size() && text_of(find(interfaces[other], k_address)) == address_text) {
                RV_LOG(3, "IP address %s already used by port %u\n", address_text.c_str(), other);
                d.publish_all();
                duplicate = true;
            }
        }
    }
    const Value* netmask = follow_path(prefix + ".netmask", value, path);
    const std::string netmask_text = text_of(netmask);
    if (netmask && (!netmask->IsString() || !valid_netmask(netmask_text))) {
        RV_LOG(3, "Invalid netmask %s\n",
               netmask->IsString() ? netmask_text.c_str() : rapidjson::ConstValueRef(*netmask).ToString().c_str());
        d.publish_all();
        bad_netmask = true;
    }
    if (!bad_address && !bad_netmask && !duplicate) {
        if (address && text_of(find(entry, k_address)) != address_text) {
            rapidjson::ValueRef(entry)[k_address].UpdateString(address_text);
            changed = true;
        }
        if (netmask && text_of(find(entry, k_netmask)) != netmask_text) {
            rapidjson::ValueRef(entry)[k_netmask].UpdateString(netmask_text);
            changed = true;
        }
    }
    if (const Value* gateway = follow_path(prefix + ".gateway", value, path)) {
        if (gateway->IsString()) {
            const std::string text = text_of(gateway);
            if (text_of(find(entry, k_gateway)) != text) {
                rapidjson::ValueRef(entry)[k_gateway].UpdateString(text);
                changed = true;
            }
        } else {
            RV_LOG(4, "gateway: not a text: %s\n", rapidjson::ConstValueRef(*gateway).ToString().c_str());
        }
    }
    // Called once, however many fields changed, and after the entry is complete, so the hooks do
    // not see a new address with an old netmask.
    if (changed) {
        InterfaceConfigChanged();
        d.on_network_changed();
    }
    // Goes out even when nothing changed, unlike the echo for the DSCP in configure.
    d.publish_copy(channels::settings_channel, message, false);
}

}  // namespace device
