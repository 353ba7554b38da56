#include "Ravenna/device/NMOS/support/registry_rig.h"

#include <atomic>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/support/schema_validator.h"
#include "device/fields.h"

namespace test {
namespace nmos {

using namespace std::chrono_literals;

// Below the kernel's range of ports for outgoing connections (32768 and up by default): a port
// the system hands out would be taken, between this probe and the node's bind, by any
// connection another test opens meanwhile. Probed on every address, as the node binds.
std::uint16_t free_port() {
    // Covers ports 20000 to 31999. The counter wraps through the modulo: 11999 gives 31999, and
    // the next value, 12000, gives 20000 again.
    constexpr unsigned first = 20000, count = 12000;
    // A random start: test programs run side by side (consecutive process ids would probe
    // the same ports in turn).
    static std::atomic<unsigned> next{std::random_device{}() % count};
    boost::asio::io_context io;
    for (unsigned tries = 0; tries < count; ++tries) {
        const auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % count);
        boost::system::error_code ec;
        // The acceptor closes at the end of each round, so a returned port is free again but not
        // reserved. The shared counter makes the next call go on with another port.
        boost::asio::ip::tcp::acceptor a(io);
        a.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({boost::asio::ip::address_v4::any(), port}, ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free port below the outgoing range");
}

// Returns the body alone and drops the status line and headers. An empty string can mean an empty
// body, a failed connection or an answer without a header end, so callers cannot tell these apart.
std::string http(const std::string& address, std::uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body) {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address(address), port});
        std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(s, boost::asio::buffer(req));
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        // Reads until the peer closes, which HTTP/1.0 uses to mark the end of the answer. That
        // close arrives as an error code, and the overload without ec would throw on it.
        boost::asio::read(s, buf, ec);
        std::string text((std::istreambuf_iterator<char>(&buf)), std::istreambuf_iterator<char>());
        const std::size_t end = text.find("\r\n\r\n");
        return end == std::string::npos ? "" : text.substr(end + 4);
    } catch (...) {
        return "";
    }
}

namespace {

// A value that is no object, a missing member and a member that is no string all give an empty
// string, so log() needs no type checks for its text fields.
std::string text_of(const device::Value& v, const char* name) {
    if (!v.IsObject()) return "";
    auto it = v.FindMember(name);
    if (it == v.MemberEnd() || !it->value.IsString()) return "";
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

// The name is inserted without escaping, so it must hold no quotes or backslashes.
std::string sink_json(unsigned id, const std::string& name) {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name +
           "\",\"io\":\"Audio Device\",\"source\":\"\",\"manual_SDP\":\"\",\"delay\":480,"
           "\"state\":{\"sdp\":{\"name\":\"\",\"sdp\":\"\"},\"code\":1,\"input_ports\":0,\"rtspHost\":\"\"},"
           "\"streams\":[{\"stats\":{},\"ignore_refclk_GMID\":true,\"map\":[0,1]}]}";
}

standin_registry::standin_registry(const std::string& knobs, std::uint16_t port, double start_after,
                                   unsigned members) {
    process_ = std::make_unique<test::peer_process>(std::vector<std::string>{
        "/usr/bin/python3", REGISTRY_STANDIN_SCRIPT, "--schemas", schema_folder(), "--port", std::to_string(port),
        "--knobs", knobs, "--start-after", std::to_string(start_after), "--members", std::to_string(members)});
    // Known before the process has answered. With a delayed start the constructor returns at once,
    // and the test has to wait for the registry itself.
    ports_ = {port};
    if (start_after == 0) wait_listening(20s);
}

standin_registry::standin_registry(const std::vector<std::string>& launcher, const std::string& host_address,
                                   unsigned members)
    : host_(host_address) {
    // The launcher's words come first, so that command starts python with the rest as its
    // arguments. Port 0 is asked for, hence the usable ports are known only from the listening
    // line.
    std::vector<std::string> argv = launcher;
    for (const std::string& a : {std::string("/usr/bin/python3"), std::string(REGISTRY_STANDIN_SCRIPT),
                                 std::string("--schemas"), schema_folder(), std::string("--bind"),
                                 std::string("0.0.0.0"), std::string("--port"), std::string("0"),
                                 std::string("--members"), std::to_string(members)})
        argv.push_back(a);
    process_ = std::make_unique<test::peer_process>(argv);
    wait_listening(std::chrono::seconds(20));
}

// The line "listening 20001 20002" gives the ports 20001 and 20002; substr(10) skips the word and
// its space. Any other line, or none in time, marks the test as failed but does not throw, and
// ports_ keeps its old content.
bool standin_registry::wait_listening(std::chrono::seconds limit) {
    const std::string line = process_->line(limit);
    if (line.rfind("listening ", 0) != 0) {
        ADD_FAILURE() << "the stand-in registry did not start: \"" << line << "\"";
        return false;
    }
    ports_.clear();
    std::istringstream words(line.substr(10));
    for (unsigned p = 0; words >> p;) ports_.push_back(std::uint16_t(p));
    return !ports_.empty();
}

// An answer that cannot be read gives an empty log, the same as a registry that got no requests.
std::vector<logged_request> standin_registry::log(std::size_t member) const {
    std::vector<logged_request> out;
    device::Document doc(0x7e40);
    doc.Parse(http(host_, port(member), "GET", "/_standin/log"));
    if (doc.HasParseError() || !doc.IsArray()) return out;
    for (const device::Value& e : doc.GetArray()) {
        logged_request r;
        r.method = text_of(e, "method");
        r.path = text_of(e, "path");
        // headers and status are read without a presence check, so each entry must carry them. The
        // other members are optional, and a missing one leaves the default of logged_request.
        const device::Value& headers = e["headers"];
        r.host = text_of(headers, "host");
        // Keeps a request without the header apart from one whose header is empty.
        r.content_length = headers.HasMember("content-length") ? text_of(headers, "content-length") : "<none>";
        if (e.HasMember("body") && e["body"].IsObject()) {
            r.type = text_of(e["body"], "type");
            if (e["body"].HasMember("data")) {
                r.id = text_of(e["body"]["data"], "id");
                r.version = text_of(e["body"]["data"], "version");
            }
        }
        r.status = e["status"].IsInt() ? e["status"].GetInt() : -1;
        if (e.HasMember("beat")) r.beat = e["beat"].GetInt();
        if (e.HasMember("t") && e["t"].IsNumber()) r.t = e["t"].GetDouble();
        if (e.HasMember("member") && e["member"].IsInt()) r.member = std::uint16_t(e["member"].GetInt());
        if (e.HasMember("unknown_members") && e["unknown_members"].IsArray())
            r.unknown_members = int(e["unknown_members"].Size());
        out.push_back(r);
    }
    return out;
}

void standin_registry::reset_log(std::size_t member) const {
    http(host_, port(member), "POST", "/_standin/reset-log", "{}");
}

void standin_registry::forget() const { http(host_, port(), "POST", "/_standin/forget", "{}"); }

void standin_registry::knobs(const std::string& json, std::size_t member) const {
    http(host_, port(member), "POST", "/_standin/knobs", json);
}

// The ids are the member names of the table's object for that plural, not values inside it. A
// failed request or an unknown plural gives an empty list.
std::vector<std::string> standin_registry::ids(const std::string& plural) const {
    std::vector<std::string> out;
    device::Document doc(0x7e41);
    doc.Parse(http(host_, port(), "GET", "/_standin/table"));
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(plural.c_str())) return out;
    for (auto& m : doc[plural.c_str()].GetObject()) out.emplace_back(m.name.GetString());
    return out;
}

namespace {

std::vector<logged_request> filter(const std::vector<logged_request>& log,
                                   const std::function<bool(const logged_request&)>& keep) {
    std::vector<logged_request> out;
    for (const auto& r : log)
        if (keep(r)) out.push_back(r);
    return out;
}

}  // namespace

// Counts attempts: the status is not looked at, so refused registrations are included. The same
// holds for heartbeats and deletions.
std::vector<logged_request> registrations(const std::vector<logged_request>& log) {
    return filter(log, [](const logged_request& r) {
        return r.method == "POST" && r.path == "/x-nmos/registration/v1.2/resource";
    });
}

std::vector<logged_request> heartbeats(const std::vector<logged_request>& log) {
    return filter(log, [](const logged_request& r) {
        // The node id follows this prefix, so only the start of the path is compared.
        return r.method == "POST" && r.path.rfind("/x-nmos/registration/v1.2/health/nodes/", 0) == 0;
    });
}

std::vector<logged_request> deletions(const std::vector<logged_request>& log) {
    return filter(log, [](const logged_request& r) { return r.method == "DELETE"; });
}

// --- the fake device --------------------------------------------------------------------------

registry_device::registry_device() {
    host.endpoints = endpoints(1);
    state.sources = {{1, "Source one", "L24", "[0,1]"}, {2, "Source two", "L24", "[2,3]"}};
    // Only ids are kept here; whole_state() writes 7 as a full sink named "Sink 7".
    sinks = {7};
}

// The node holds a reference to this object as its callback, so it must be gone before the members
// are destroyed.
registry_device::~registry_device() { drop_node(); }

void registry_device::make_node() {
    auto gone = std::make_shared<std::promise<void>>();
    node_gone = gone->get_future();
    // The promise is fulfilled after delete returns, so a ready node_gone means the node's
    // destructor has finished, whichever thread let go last. The deleter shares ownership of the
    // promise and does not touch this object.
    node = std::shared_ptr<device::NMOS::NMOS>(new device::NMOS::NMOS(*this), [gone](device::NMOS::NMOS* n) {
        delete n;
        gone->set_value();
    });
    raw = node.get();
}

void registry_device::drop_node() {
    std::shared_ptr<device::NMOS::NMOS> dropped;
    {
        boost::lock_guard lock(mutex);
        // Taken out under the mutex but released outside it: callbacks such as bridge_configure
        // lock the same mutex, and a destructor waiting for a thread stuck there would never end.
        dropped.swap(node);
    }
    // Makes a second call harmless, such as the destructor's after a test has dropped the node
    // itself.
    if (!dropped) return;
    dropped.reset();
    if (node_gone.valid() && node_gone.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the node was not deleted after its last reference went";
        // _Exit skips the usual flushing, so the failure message is written out first. Going on
        // would let the living node use a destroyed device.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Timing and settings go in before init_start(), and the whole state follows once the node has
// started. address and search_domain are put between quotes unescaped.
void registry_device::start(int mode, const std::string& address, const std::string& search_domain) {
    make_node();
    device::NMOS::SetRegistryTiming(*node, timing);
    set_state("$.NMOS.configuration.mode", std::to_string(mode));
    set_state("$.NMOS.configuration.address", "\"" + address + "\"");
    set_state("$.NMOS.configuration.search_domain", "\"" + search_domain + "\"");
    set_state("$.NMOS.api.port", std::to_string(state.api_port));
    set_state("$.NMOS.api.enable", "true");
    {
        boost::lock_guard lock(mutex);
        node->init_start();
    }
    publish(device::channels::settings_channel, whole_state());
}

std::shared_ptr<const device::Document> registry_device::whole_state() {
    boost::lock_guard lock(mutex);
    auto doc = std::make_shared<device::Document>(0x7e42);
    std::string text = state.json();
    std::string list;
    for (unsigned id : sinks) list += (list.empty() ? "" : ",") + sink_json(id, "Sink " + std::to_string(id));
    const std::string empty = "\"sinks\":[]";
    text.replace(text.find(empty), empty.size(), "\"sinks\":[" + list + "]");
    doc->Parse("{\"path\":\"$\",\"value\":" + text + "}");
    device::Value& value = (*doc)["value"];
    // The template's own NMOS part is removed so that get_state() can supply the node's real one.
    // Without a node the state has no such part.
    value.RemoveMember("NMOS");
    if (node) node->get_state(value, doc->GetAllocator());
    return doc;
}

void registry_device::publish(const std::string& channel, const std::shared_ptr<const device::Document>& doc) {
    boost::lock_guard lock(mutex);
    // Messages after drop_node() are dropped silently, unlike set_state(), which needs a node.
    if (node) node->publish(channel, doc);
}

void registry_device::publish(const std::string& channel, const std::string& path, const std::string& value_json) {
    auto doc = std::make_shared<device::Document>(0x7e43);
    doc->Parse("{\"path\":\"" + path + "\",\"value\":" + value_json + "}");
    if (doc->HasParseError()) throw std::runtime_error("bad message " + value_json);
    publish(channel, doc);
}

bool registry_device::set_state(const std::string& path, const std::string& value_json) {
    auto doc = std::make_shared<device::Document>(0x7e44);
    doc->Parse("{\"path\":\"" + path + "\",\"value\":" + value_json + "}");
    boost::lock_guard lock(mutex);
    return node->set_state(path, (*doc)["value"]);
}

// Gives the compact JSON of the node's registrationServer state, or an empty string once the node
// is dropped. Only get_state() needs the mutex; the text is made from a local document afterwards.
std::string registry_device::registration_server() {
    device::Document doc(0x7e45);
    doc.SetObject();
    {
        boost::lock_guard lock(mutex);
        if (!node) return "";
        node->get_state(doc, doc.GetAllocator());
    }
    return rapidjson::ConstValueRef(doc["NMOS"]["state"]["registrationServer"]).ToString();
}

bool registry_device::registered() {
    // Relies on compact output: a space after the colon would make this false.
    return registration_server().find("\"registered\":true") != std::string::npos;
}

void registry_device::bridge_publish(const std::string& channel, const std::shared_ptr<const device::Document>& document,
                                     bool) {
    std::string text = channel + " " + rapidjson::ConstValueRef(*document).ToString();
    {
        std::lock_guard<std::mutex> lock(records_lock);
        status_publications.push_back(text);
    }
    // Called after records_lock is released, so the hook may take that lock itself.
    if (on_status) on_status(text);
}

void registry_device::bridge_configure(const device::Value& message) {
    boost::lock_guard lock(mutex);
    auto doc = std::make_shared<device::Document>(0x7e46);
    doc->SetObject();
    // The copy lets on_configure change the message before it is published, and gives the node a
    // document of its own. If the hook throws, nothing is published.
    doc->CopyFrom(message, doc->GetAllocator());
    if (on_configure) on_configure(*doc);
    raw->publish(device::channels::settings_channel, doc);
}

bool registry_device::bridge_configure_if(const device::Value& message, const std::function<bool()>& holds) {
    boost::lock_guard lock(mutex);
    if (!holds()) return false;
    // Locks the mutex a second time on this thread, which the recursive mutex allows. Condition
    // and change thus share one hold, and no other holder of the mutex can come between them.
    bridge_configure(message);
    return true;
}

void registry_device::bridge_publish_all(device::bridge_interface& bridge) {
    std::function<void(std::function<void()>)> hook;
    {
        std::lock_guard<std::mutex> lock(records_lock);
        // The swap empties on_publish_all, so a hook serves one call and the next goes straight
        // through. It is called outside records_lock.
        hook.swap(on_publish_all);
    }
    if (hook) {
        // The hook decides when, or whether, the state is handed over. The state is read at that
        // moment, not when the node asked. The function refers to bridge and this device, so both
        // must still exist when it runs.
        hook([this, &bridge] {
            auto state = whole_state();
            boost::lock_guard lock(mutex);
            bridge.publish(device::channels::settings_channel, state);
        });
        return;
    }
    auto state = whole_state();
    boost::lock_guard lock(mutex);
    bridge.publish(device::channels::settings_channel, state);
}

}  // namespace nmos
}  // namespace test
