// A "/API/configure_device" body through the JSON parse into the device model, as the REST
// API hands it on: every message is applied or refused, and afterwards the model holds only
// valid UTF-8 text and nothing went to DNS-SD that avahi could not carry. DNS-SD is a stub
// client that establishes every publication at once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "device/adservice.h"
#include "device/support/test_device.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/json.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "tools/utf8.h"
#include "zeroconf/client.h"

namespace {

class stub_service : public zeroconf::service {
public:
    stub_service(zeroconf::service::state_callback callback, std::string name)
        : service(std::move(callback)), name_(std::move(name)) {}
    std::string advertised_name() const override { return name_; }

private:
    std::string name_;
};

class stub_browser : public zeroconf::browser {
public:
    explicit stub_browser(std::shared_ptr<zeroconf::browser_listener> listener) : browser(std::move(listener)) {}
};

class stub_client : public zeroconf::client {
public:
    stub_client() : client(1) {}
    std::shared_ptr<zeroconf::browser> create_browser(const std::string&, const std::string&, const std::string&,
                                                      std::shared_ptr<zeroconf::browser_listener> listener,
                                                      bool) override {
        return std::make_shared<stub_browser>(std::move(listener));
    }
    std::shared_ptr<zeroconf::browser> create_browser(const std::string&, const std::string&, const std::string&,
                                                      const std::string&,
                                                      std::shared_ptr<zeroconf::browser_listener> listener,
                                                      bool) override {
        return std::make_shared<stub_browser>(std::move(listener));
    }

protected:
    std::shared_ptr<zeroconf::service> create_service_internal(const std::string& name, const std::string& type,
                                                               std::uint16_t, const std::vector<std::string>& subtypes,
                                                               const std::vector<std::string>&,
                                                               const zeroconf::service::state_callback& callback) override {
        // What D-Bus would refuse by ending the process.
        if (!tools::valid_utf8(name) || name.find('\0') != std::string::npos || !tools::valid_utf8(type)) __builtin_trap();
        for (const auto& s : subtypes)
            if (!tools::valid_utf8(s)) __builtin_trap();
        auto s = std::make_shared<stub_service>(callback, name);
        callback(zeroconf::service::established);
        return s;
    }
};

struct world {
    httprtsp::io_service_helper pool{1};
    std::shared_ptr<httprtsp::server> server = std::make_shared<httprtsp::server>(
        "127.0.0.1", "0", std::make_shared<httprtsp::request_handler>(), pool.io_service_, 0);
    std::shared_ptr<device::adservice> service = device::adservice::create(server, std::make_shared<stub_client>(), false);
    world() {
        tools::resolver::manager::set_item<device::adservice>(
            new tools::resolver::singleton_item<device::adservice>(service), 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static world* w = new world;  // lives to the end of the run
    (void)w;
    rapidjson::PoolDocument body(0x5);
    body.Parse(reinterpret_cast<const char*>(data), size);
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("path") || !body.HasMember("value")) return 0;

    test::test_device::set_id_counter(0);
    auto dev = std::make_shared<test::test_device>();
    dev->set_identity_name("Studio", 32);
    dev->set_ios(R"([{"id":"io0","ins":[{"name":"in0"},{"name":"in1"}],"outs":[{"name":"out0"}]}])");
    try {
        dev->configure(body);
    } catch (const std::exception&) {
        // Refused: the sender's mistake.
    }
    rapidjson::PoolDocument state(0x6);
    state.Parse(dev->state_text());
    if (state.HasParseError()) __builtin_trap();  // invalid text in the model, or no JSON at all
    return 0;
}
