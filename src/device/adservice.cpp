#include "device/adservice.h"

#include <exception>
#include <stdexcept>

#include "httprtsp/server.h"
#include "tools/log.h"
#include "zeroconf/text_checks.h"

namespace device {

namespace {

using state_ptr = std::weak_ptr<adservice::shared_state>;

// Runs one browse report under the service's mutex; a failing report is logged and dropped.
// The state taken here is never its last reference: the service ends its browses, which
// waits for a report running, before it lets go of the state.
template <class F>
void report(const state_ptr& weak, F&& f) {
    auto state = weak.lock();
    if (!state) return;
    boost::recursive_mutex::scoped_lock lock(state->mutex);
    try {
        f(*state);
    } catch (const std::exception& e) {
        RV_LOG(3, "exception: %s\n", e.what());
    } catch (...) {
        RV_LOG(3, "Not a std::exception\n");
    }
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
    explicit sources_browser(state_ptr state) : state_(std::move(state)) {}
    void resolved(int interface, const char* name, const char*, const char*, const char* address, unsigned short,
                  const std::vector<std::string>&) override {
        report(state_, [&](adservice::shared_state& s) {
            RV_LOG_LIMITED(6, "ifindex: %u, source %s added\n", static_cast<unsigned>(interface), name);
            if (s.own_address() != address) s.sources.insert(name);
        });
    }
    void removed(int interface, const char* name, const char*) override {
        report(state_, [&](adservice::shared_state& s) {
            RV_LOG_LIMITED(6, "ifindex: %u, source %s removed\n", static_cast<unsigned>(interface), name);
            s.sources.erase(name);
        });
    }

private:
    state_ptr state_;
};

// Devices on the network, ours included.
class devices_browser final : public zeroconf::browser_listener {
public:
    explicit devices_browser(state_ptr state) : state_(std::move(state)) {}
    void resolved(int, const char* name, const char*, const char* host, const char* address, unsigned short port,
                  const std::vector<std::string>& txt) override {
        report(state_, [&](adservice::shared_state& s) {
            RV_LOG_LIMITED(6, "device %s added\n", name);
            auto info = std::make_shared<adservice::device_info>();
            info->if_port_id = s.server.port_id;
            info->ourself = s.own_address() == address;
            info->name = name;
            info->hostname = host;
            info->address = address;
            info->port = port;
            info->txt_records = txt;
            s.devices.emplace(name, std::move(info));  // an earlier record of the name stays
        });
    }
    void removed(int, const char* name, const char*) override {
        report(state_, [&](adservice::shared_state& s) {
            RV_LOG_LIMITED(6, "device %s removed\n", name);
            s.devices.erase(name);
        });
    }

private:
    state_ptr state_;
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
    return create(listening_server{std::move(server), [s] { return s->local_endpoint(); }, port_id},
                  std::move(client), browse_devices);
}

std::shared_ptr<adservice> adservice::create(listening_server server, std::shared_ptr<zeroconf::client> client,
                                             bool browse_devices) {
    std::shared_ptr<adservice> self(new adservice(std::move(server), std::move(client)));
    self->sources_listener_ = std::make_shared<sources_browser>(self->state_);
    self->sources_browse_ =
        self->client_->create_browser("", "_rtsp._tcp", "_ravenna_session", self->sources_listener_, false);
    if (browse_devices) {
        self->devices_listener_ = std::make_shared<devices_browser>(self->state_);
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
    boost::recursive_mutex::scoped_lock lock(state_->mutex);
    return state_->sources;
}

void adservice::devices(rapidjson::PoolValue& array, rapidjson::PoolAllocator& allocator) const {
    if (!array.IsArray()) {
        RV_LOG(3, "deviceArray must be an array\n");
        return;
    }
    boost::recursive_mutex::scoped_lock lock(state_->mutex);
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
