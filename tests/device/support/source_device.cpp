/*
 * Lets the source framework run without audio hardware: configuring a source in state 0 starts it,
 * and a start advertises it and publishes its SDP. That text is built on demand from the source's
 * current name, id and address, so a later change shows in the next description. Receiver hooks
 * are kept as text in call order, and the device creates the sources and looks them up under its
 * mutex.
 */
#include "device/support/source_device.h"

#include <cstdio>

#include <boost/asio/ip/address_v4.hpp>

#include "httprtsp/file_request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace test {

namespace {

std::string endpoint_text(std::uint32_t address, std::uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF, unsigned(port));
    return text;
}

}  // namespace

framework_source::framework_source(::device::standard_device& device, std::uint32_t id, bool auto_unicast)
    : standard_session_source(device, auto_unicast) {
    id_ = id;
}

void framework_source::configure(const ::device::Value& message) {
    // Runs before the state is looked at, so a start already sees the new settings. A source in
    // any other state only publishes its state.
    standard_session_source::configure(message);
    boost::unique_lock lock(device_.device_mutex());
    if (state_code_ == 0)
        start();
    else
        publish_state();
}

void framework_source::start() {
    ++starts;
    state_code_ = start_state;
    update_advertisement();
    publish_sdp();
}

void framework_source::stop() {
    ++stops;
    // Only a source in state 2 changes. It ends in 1 rather than 0, so a later configure publishes
    // its state instead of starting it again, unless the framework has changed the state
    // meanwhile.
    if (state_code_ == 2) state_code_ = 1;
}

std::string framework_source::get_sdp(unsigned port, bool) const {
    if (output_ports_ != ::device::output_ports_both && int(port) != output_ports_) return std::string();
    std::string origin = "127.0.0.1";
    try {
        // The slot number is the port index, so each interface's description names its own
        // server's address as origin.
        origin = tools::resolver::get<httprtsp::server>(port)->local_endpoint().address().to_string();
    } catch (const std::exception&) {
        // No server at that slot: the loopback address stands in.
    }
    // As a device writes it: "a.b.c.d:port" puts the port on the media line, and only a
    // group has a TTL.
    std::string host = get_address(port), rtp_port = "5004";
    const auto colon = host.find(':');
    if (colon != std::string::npos) {
        rtp_port = host.substr(colon + 1);
        host.resize(colon);
    }
    boost::system::error_code ec;
    // The call fills ec before ec is tested. Text that does not parse yields the unspecified
    // address, which is no group, so no exception leaves here.
    const bool group = boost::asio::ip::make_address_v4(host, ec).is_multicast() && !ec;
    const std::string head = "v=0\r\no=- " + std::to_string(id_) + " 0 IN IP4 " + origin + "\r\ns=" + name_ +
                             "\r\nc=IN IP4 " + host + (group || host.empty() ? "/15" : "") + "\r\nt=0 0\r\n";
    if (!describes_media) return head;
    return head + "m=audio " + rtp_port + " RTP/AVP 96\r\na=rtpmap:96 L16/48000/2\r\n";
}

void framework_source::on_source_rtsp_client_Added(std::uint32_t address, std::uint16_t port) {
    hooks.push_back("+" + endpoint_text(address, port));
}

void framework_source::on_source_rtsp_client_Removed(std::uint32_t address, std::uint16_t port) {
    hooks.push_back("-" + endpoint_text(address, port));
}

source_device::source_device(unsigned ports, bool sap, const std::string& web_root) {
    port_count_ = ports;
    sap_ = sap;
    // With no folder given, web_handler_ is left as the base class set it up.
    if (!web_root.empty()) web_handler_ = std::make_shared<httprtsp::file_request_handler>(web_root);
}

std::shared_ptr<::device::standard_session_source> source_device::create_session_source(bool auto_unicast,
                                                                                     std::uint32_t id) {
    std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    auto s = std::make_shared<framework_source>(*this, granted, auto_unicast);
    // init() runs on the complete object, already owned by a shared_ptr, and before the caller
    // sees it.
    s->init();
    return s;
}

std::shared_ptr<framework_source> source_device::fsource(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    // The cast also gives null when the id belongs to a source of another type.
    return it == sources_.end() ? nullptr : std::dynamic_pointer_cast<framework_source>(it->second);
}

std::string source_device::source_state_text(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return std::string();
    ::device::Document doc(-1);
    doc.SetObject();
    it->second->store_state(doc, doc.GetAllocator(), false);
    return rapidjson::ConstValueRef(doc).ToString();
}

}  // namespace test
