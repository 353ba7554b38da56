#include "device/adservice.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/asio/strand.hpp>

#include "httprtsp/server.h"
#include "tools/log.h"
#include "zeroconf/text_checks.h"

namespace device {

namespace {

using state_ptr = std::weak_ptr<adservice::shared_state>;
using strand = boost::asio::io_service::strand;

// Where a browse's reports go. The loop is kept with the strand, which must not outlive it;
// a listener is released where its browse handle is, never on the DNS-SD event thread.
struct report_target {
    state_ptr state;
    std::shared_ptr<boost::asio::io_service> loop;
    std::shared_ptr<strand> order;
};

// On the DNS-SD event thread: f, holding copies of the report, is posted in order; it runs
// on the loop under the service's mutex, with the server's own address read before that
// mutex is taken (the server's lock comes first). A failing report is logged and dropped.
// The state may end on the loop with a report (the registry, not the state, keeps the
// server alive; at shut-down the loop stops before the service goes).
template <class F>
void report(const report_target& to, bool with_own_address, F&& f) {
    to.order->post([weak = to.state, with_own_address, f = std::forward<F>(f)]() mutable {
        auto state = weak.lock();
        if (!state) return;
        std::string own, failed;
        bool failed_other = false;
        if (with_own_address) {
            try {
                own = state->own_address();
            } catch (const std::exception& e) {
                failed = e.what();
            } catch (...) {
                failed_other = true;
            }
        }
        std::lock_guard<adservice::shared_state::mutex_type> lock(state->mutex);
        try {
            f(*state, own, failed.empty() && !failed_other);
        } catch (const std::exception& e) {
            RV_LOG(3, "exception: %s\n", e.what());
            return;
        } catch (...) {
            RV_LOG(3, "Not a std::exception\n");
            return;
        }
        if (!failed.empty())
            RV_LOG(3, "exception: %s\n", failed.c_str());
        else if (failed_other)
            RV_LOG(3, "Not a std::exception\n");
    });
}

// The device's own publications are made in the background: their outcome is logged.
zeroconf::service::state_callback logged(const std::string& name, const char* type) {
    return [name, type](zeroconf::service::state s) {
        if (s == zeroconf::service::established)
            RV_LOG(6, "%s (%s) registered\n", name.c_str(), type);
        else if (s == zeroconf::service::collision)
            // Published under the alternative the DNS-SD client logged, until the name is free.
            RV_LOG_LIMITED(4, "%s (%s) not registered under its own name: the name is taken on the network\n",
                           name.c_str(), type);
        else
            RV_LOG(3, "%s (%s) not registered: the daemon refused it\n", name.c_str(), type);
    };
}

}  // namespace

// Session sources announced on this interface by others.
class sources_browser final : public zeroconf::browser_listener {
public:
    explicit sources_browser(report_target to) : to_(std::move(to)) {}
    void resolved(int interface, const char* name, const char*, const char*, const char* address, unsigned short,
                  const std::vector<std::string>&) override {
        report(to_, true,
               [interface, n = std::string(name), a = std::string(address)](adservice::shared_state& s,
                                                                            const std::string& own, bool known) {
                   RV_LOG_LIMITED(6, "ifindex: %u, source %s added\n", static_cast<unsigned>(interface), n.c_str());
                   if (known && own != a) s.sources.insert(n);
               });
    }
    void removed(int interface, const char* name, const char*) override {
        report(to_, false, [interface, n = std::string(name)](adservice::shared_state& s, const std::string&, bool) {
            RV_LOG_LIMITED(6, "ifindex: %u, source %s removed\n", static_cast<unsigned>(interface), n.c_str());
            s.sources.erase(n);
        });
    }

private:
    report_target to_;
};

// Devices on the network, ours included.
class devices_browser final : public zeroconf::browser_listener {
public:
    explicit devices_browser(report_target to) : to_(std::move(to)) {}
    void resolved(int, const char* name, const char*, const char* host, const char* address, unsigned short port,
                  const std::vector<std::string>& txt) override {
        auto info = std::make_shared<adservice::device_info>();
        info->name = name;
        info->hostname = host;
        info->address = address;
        info->port = port;
        info->txt_records = txt;
        report(to_, true, [info](adservice::shared_state& s, const std::string& own, bool known) {
            RV_LOG_LIMITED(6, "device %s added\n", info->name.c_str());
            if (!known) return;
            info->if_port_id = s.server.port_id;
            info->ourself = own == info->address;
            s.devices.emplace(info->name, info);  // an earlier record of the name stays
        });
    }
    void removed(int, const char* name, const char*) override {
        report(to_, false, [n = std::string(name)](adservice::shared_state& s, const std::string&, bool) {
            RV_LOG_LIMITED(6, "device %s removed\n", n.c_str());
            s.devices.erase(n);
        });
    }

private:
    report_target to_;
};

std::string adservice::shared_state::own_address() const {
    // IPv6 gets its scope after "%"; a closed socket throws a system error.
    return server.local_endpoint().address().to_string();
}

adservice::adservice(listening_server server, std::shared_ptr<zeroconf::client> client)
    : state_(std::make_shared<shared_state>()), client_(std::move(client)) {
    state_->server = std::move(server);
}

std::shared_ptr<adservice> adservice::create(std::shared_ptr<httprtsp::server> server,
                                             std::shared_ptr<zeroconf::client> client, bool browse_devices) {
    if (!server) throw std::invalid_argument("adservice needs a server");
    httprtsp::server* s = server.get();  // kept alive by owner
    const std::uint32_t port_id = s->port_id;
    auto loop = s->loop();
    return create(listening_server{std::move(server), [s] { return s->local_endpoint(); }, port_id, std::move(loop)},
                  std::move(client), browse_devices);
}

std::shared_ptr<adservice> adservice::create(listening_server server, std::shared_ptr<zeroconf::client> client,
                                             bool browse_devices) {
    if (!server.loop) throw std::invalid_argument("adservice needs its server's event loop");
    std::shared_ptr<adservice> self(new adservice(std::move(server), std::move(client)));
    // One strand for both browses: each one's reports run in the order they came.
    const report_target to{self->state_, self->state_->server.loop,
                           std::make_shared<strand>(*self->state_->server.loop)};
    self->sources_listener_ = std::make_shared<sources_browser>(to);
    self->sources_browse_ =
        self->client_->create_browser("", "_rtsp._tcp", "_ravenna_session", self->sources_listener_, false);
    if (browse_devices) {
        self->devices_listener_ = std::make_shared<devices_browser>(to);
        self->devices_browse_ = self->client_->create_browser("", "_http._tcp", "_ravenna", self->devices_listener_, false);
    }
    return self;
}

adservice::~adservice() {
    // Browses first: once released no report can reach the state any more.
    devices_browse_.reset();
    sources_browse_.reset();
    name_rtsp_.reset();
    name_web_.reset();
    vendor_rtsp_.reset();
    vendor_web_.reset();
}

std::uint16_t adservice::port() const { return state_->server.local_endpoint().port(); }

void adservice::register_name(const std::string& name, const std::vector<std::string>& txt) {
    if (name.empty()) {
        name_web_.reset();
        name_rtsp_.reset();
        return;
    }
    const std::uint16_t p = port();
    // A name that cannot be carried throws before the old pair is touched; the old pair
    // goes before the new one is made (the same name made again would collide with itself).
    const std::string fault = zeroconf::label_fault(name);
    if (!fault.empty()) throw std::runtime_error("Failed to add service: a name " + fault);
    name_web_.reset();
    name_rtsp_.reset();
    name_web_ = client_->create_service(name, "_http._tcp", p, {}, txt, logged(name, "_http._tcp"));
    name_rtsp_ = client_->create_service(name, "_rtsp._tcp", p, {}, {}, logged(name, "_rtsp._tcp"));
}

void adservice::register_vendor_id(const std::string& vendor_id, std::string extra,
                                   const std::vector<std::string>& txt) {
    if (vendor_id.empty()) throw std::runtime_error("'vendor_id' must not be empty");
    const std::uint16_t p = port();
    std::vector<std::string> subtypes{"_ravenna"};
    if (!extra.empty()) subtypes.push_back(std::move(extra));
    vendor_web_.reset();
    vendor_web_ = client_->create_service(vendor_id, "_http._tcp", p, subtypes, txt, logged(vendor_id, "_http._tcp"));
    vendor_rtsp_.reset();
    vendor_rtsp_ = client_->create_service(vendor_id, "_rtsp._tcp", p, subtypes, {}, logged(vendor_id, "_rtsp._tcp"));
}

boost::any adservice::register_session(const std::string& session_name, const std::string& extra,
                                       const zeroconf::service::state_callback& callback) {
    if (session_name.empty()) throw std::runtime_error("'session_name' must not be empty");
    const std::uint16_t p = port();
    std::vector<std::string> subtypes{"_ravenna_session"};
    if (!extra.empty()) subtypes.push_back(extra);
    return boost::any(client_->create_service(session_name, "_rtsp._tcp", p, subtypes, {}, callback));
}

std::set<std::string> adservice::sources() const {
    std::lock_guard<shared_state::mutex_type> lock(state_->mutex);
    return state_->sources;
}

void adservice::devices(rapidjson::PoolValue& array, rapidjson::PoolAllocator& allocator) const {
    if (!array.IsArray()) {
        RV_LOG(3, "deviceArray must be an array\n");
        return;
    }
    std::lock_guard<shared_state::mutex_type> lock(state_->mutex);
    const auto wanted = static_cast<rapidjson::SizeType>(state_->devices.size());
    if (array.Capacity() < wanted) array.Reserve(wanted, allocator);
    for (const auto& entry : state_->devices) {
        const device_info& d = *entry.second;
        rapidjson::PoolValue txt(rapidjson::kArrayType);
        txt.Reserve(static_cast<rapidjson::SizeType>(d.txt_records.size()), allocator);
        for (const auto& t : d.txt_records) txt.PushBack(rapidjson::FixedString(t, allocator), allocator);
        rapidjson::PoolValue obj(rapidjson::kObjectType);
        obj.AddMember("if_port_id", rapidjson::PoolValue(d.if_port_id), allocator);
        obj.AddMember("ourself", rapidjson::PoolValue(d.ourself), allocator);
        obj.AddMember("name", rapidjson::FixedString(d.name, allocator), allocator);
        obj.AddMember("hostname", rapidjson::FixedString(d.hostname, allocator), allocator);
        obj.AddMember("address", rapidjson::FixedString(d.address, allocator), allocator);
        obj.AddMember("port", rapidjson::PoolValue(static_cast<unsigned>(d.port)), allocator);
        obj.AddMember("txt_records", txt, allocator);
        array.PushBack(obj, allocator);
    }
}

}  // namespace device
