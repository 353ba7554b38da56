#pragma once
// The device as the node sees it, for tests that run the node on its own threads and
// server. Like the real device it makes the node by name through the bridge factory, holds
// its recursive mutex while it publishes to the node and while it asks the node for its
// state, and hands a whole state it was asked for over after it let go of the mutex; bridge_configure applies the message to its sessions and publishes the changed
// session back on the calling thread (a sink given a transport file in state 2, one whose
// source is cleared in state 0, unless outcome says). Every configuration message is recorded; refuse may
// make the device throw (its refusal). bridge_configure_if asks its condition under the
// mutex right before it applies the message. bridge_configure, bridge_configure_if or
// bridge_publish_all entered with the node mutex held count as lock-order faults.
//
// Sessions: the sources of state (ids and names) and the sinks, each kept as the JSON the
// device publishes. A source message takes "enabled" and the first stream's "address";
// a sink message takes "source" and "manual_SDP". A message for a session id the device
// does not hold yet is the new session: it is published back as it came.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/support/fixtures.h"
#include "Ravenna/device/NMOS/support/waits.h"
#include "Ravenna/device/bridge_interface.h"
#include "device/fields.h"
#include "device/value_checks.h"

namespace test {
namespace nmos {

inline std::shared_ptr<device::Document> configuration_message(const std::string& path,
                                                               const std::string& value_json) {
    auto doc = std::make_shared<device::Document>(0x7e20);
    doc->Parse("{\"path\":\"" + path + "\",\"value\":" + value_json + "}");
    if (doc->HasParseError()) throw std::runtime_error("bad message " + value_json);
    return doc;
}

struct fake_device : device::bridge_callback {
    using NMOS = device::NMOS::NMOS;

    fake_host_information host;
    // Stands for the device mutex, with its rank.
    tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::device> mutex;
    // Changed only under mutex; the callbacks the node's threads run use raw instead.
    std::shared_ptr<NMOS> node;
    NMOS* raw = nullptr;
    // Ready once the node is deleted, with the thread that deleted it: the node's DNS-SD
    // client (an empty handle here) goes with the node's members.
    std::future<void> node_gone;
    std::shared_ptr<std::promise<void>> gone_signal;
    std::thread::id deleted_on;  // written before node_gone becomes ready
    // Runs on the node's thread at the start of bridge_publish_all (set before the node
    // can call it).
    std::function<void()> before_publish_all;
    // Runs on the node's thread in bridge_publish_all after the state was read and the
    // mutex let go, before the state is handed over: what the device's other threads may
    // do in that window. Set with set_hook.
    std::function<void()> between_read_and_handover;
    // Counts the whole states bridge_publish_all handed over (after publish returned).
    std::atomic<int> publish_all_handed{0};
    device_state state;
    // Sink documents by id (guarded by mutex).
    std::map<unsigned, std::string> sinks;
    std::atomic<int> publish_all_calls{0};
    std::atomic<int> configure_calls{0};
    std::atomic<int> order_faults{0};
    // A message (compact text) for which this gives true is refused with an exception.
    std::function<bool(const std::string&)> refuse;
    // While set, every message is refused as a stopping device refuses it (nothing applied).
    std::atomic<bool> stopping{false};
    // A message for which this gives true is applied and published, then its save fails.
    std::function<bool(const std::string&)> not_saved;
    // The state code the session publishes after a message (compact text) for which this
    // gives one (none: keeps what it published): how the device tells a stream it set up
    // or failed to.
    std::function<std::optional<int>(const std::string&)> outcome;
    // Runs with each message (compact text) under the device mutex before it is applied:
    // what another thread could do while the message is on its way.
    std::function<void(const std::string&)> during_configure;
    // Sets one of the hooks above: the node's threads read them under mutex.
    template <class Hook, class F>
    void set_hook(Hook& hook, F&& f) {
        boost::lock_guard lock(mutex);
        hook = std::forward<F>(f);
    }
    std::mutex records_lock;
    std::vector<std::string> messages;  // every configuration message, compact text
    std::vector<std::string> status_publications;

    fake_device() { host.endpoints = endpoints(1); }

    // As the device makes it: by name, holding the owner's handle.
    void make_node() {
        gone_signal = std::make_shared<std::promise<void>>();
        node_gone = gone_signal->get_future();
        node = std::dynamic_pointer_cast<NMOS>(device::bridge_interface_factory::create("NMOS", *this));
        ASSERT_TRUE(node);
        raw = node.get();
    }
    // Takes the node out under the mutex (whole_state reads it under it) and lets go of it
    // outside, as the device does.
    void release_node() {
        std::shared_ptr<NMOS> dropped;
        {
            boost::lock_guard lock(mutex);
            dropped.swap(node);
        }
        dropped.reset();
    }
    // Releases the node and waits (bounded) until it is deleted: a pool task may hold it,
    // and a node outliving the fixtures would use them.
    void drop_node() {
        release_node();
        if (node_gone.valid() && node_gone.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the node was not deleted after its last reference went";
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }

    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(records_lock);
        return messages;
    }

    // {"path":"$","value": the state with the node's own part}.
    std::shared_ptr<const device::Document> whole_state() {
        boost::lock_guard lock(mutex);
        auto doc = std::make_shared<device::Document>(0x7e21);
        std::string text = state.json();
        std::string list;
        for (const auto& sink : sinks) list += (list.empty() ? "" : ",") + sink.second;
        const std::string no_sinks = "\"sinks\":[]";
        text.replace(text.find(no_sinks), no_sinks.size(), "\"sinks\":[" + list + "]");
        // The interfaces' addresses as host gives them.
        const auto fixed = endpoints(unsigned(host.endpoints.size()));
        for (std::size_t i = 0; i < fixed.size(); ++i) {
            const std::string from = "\"address\":\"" + fixed[i].address + "\"";
            const std::size_t at = text.find(from);
            if (at != std::string::npos) text.replace(at, from.size(), "\"address\":\"" + host.endpoints[i].address + "\"");
        }
        doc->Parse("{\"path\":\"$\",\"value\":" + text + "}");
        device::Value& value = (*doc)["value"];
        value.RemoveMember("NMOS");
        if (node) node->get_state(value, doc->GetAllocator());
        return doc;
    }
    void publish(const std::string& channel, const std::shared_ptr<const device::Document>& doc) {
        boost::lock_guard lock(mutex);
        node->publish(channel, doc);
    }
    bool set_state(const std::string& path, const std::string& value_json) {
        auto doc = configuration_message(path, value_json);
        boost::lock_guard lock(mutex);
        return node->set_state(path, (*doc)["value"]);
    }
    // Deletes a session source and publishes its removal, as one change under the mutex.
    void remove_source(unsigned id) {
        boost::lock_guard lock(mutex);
        for (auto it = state.sources.begin(); it != state.sources.end(); ++it)
            if (it->id == id) {
                state.sources.erase(it);
                break;
            }
        node->publish(device::channels::settings_channel,
                      configuration_message("$.sessions.sources[?(@.id==" + std::to_string(id) + ")][0]", "null"));
    }
    // Changes a session source (by its id) and publishes it, as one change under the mutex.
    void change_source(const session_source& source) {
        boost::lock_guard lock(mutex);
        for (session_source& s : state.sources)
            if (s.id == source.id) s = source;
        node->publish(device::channels::settings_channel,
                      configuration_message("$.sessions.sources[?(@.id==" + std::to_string(source.id) + ")][0]",
                                            session_source_json(source)));
    }
    // Deletes a sink and publishes its removal.
    void remove_sink(unsigned id) {
        boost::lock_guard lock(mutex);
        sinks.erase(id);
        node->publish(device::channels::settings_channel,
                      configuration_message("$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]", "null"));
    }
    // Renames the device and publishes the new name, as the device does.
    void rename(const std::string& name) {
        boost::lock_guard lock(mutex);
        state.name = name;
        node->publish(device::channels::settings_channel, configuration_message("$.identity.name", "\"" + name + "\""));
    }
    // Adds a sink and publishes it.
    void add_sink(unsigned id, const std::string& name) {
        boost::lock_guard lock(mutex);
        sinks[id] = "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name +
                    "\",\"source\":\"\",\"manual_SDP\":\"\",\"state\":{\"code\":0}}";
        node->publish(device::channels::settings_channel,
                      configuration_message("$.sessions.sinks[?(@.id==" + std::to_string(id) + ")][0]", sinks[id]));
    }

    void bridge_publish(const std::string& channel, const std::shared_ptr<const device::Document>& document,
                        bool) override {
        std::lock_guard<std::mutex> lock(records_lock);
        status_publications.push_back(channel + " " + rapidjson::ConstValueRef(*document).ToString());
    }
    void bridge_configure(const device::Value& message) override {
        if (raw->MutexHeldByThisThread()) ++order_faults;
        apply(message, true);
    }
    // As the device's: holds() is asked under the mutex right before the message is applied
    // in the same hold. during_configure runs first, before holds() is asked: another face's
    // change that takes the mutex just before this one. A message not applied is counted in
    // conditions_refused, not recorded.
    bool bridge_configure_if(const device::Value& message, const std::function<bool()>& holds) override {
        if (raw->MutexHeldByThisThread()) ++order_faults;
        const std::string text = rapidjson::ConstValueRef(message).ToString();
        boost::lock_guard lock(mutex);
        if (during_configure) during_configure(text);
        if (!holds()) {
            ++conditions_refused;
            return false;
        }
        apply(message, false);
        return true;
    }
    std::atomic<int> conditions_refused{0};
    void apply(const device::Value& message, bool hook) {
        const std::string text = rapidjson::ConstValueRef(message).ToString();
        boost::lock_guard lock(mutex);
        // Counted once the message holds the mutex: a test that sees the count knows that a
        // change it makes now comes after this one.
        ++configure_calls;
        {
            std::lock_guard<std::mutex> records(records_lock);
            messages.push_back(text);
        }
        if (hook && during_configure) during_configure(text);
        if (stopping.load()) throw device::unavailable("stopping: the device takes no more changes");
        if (refuse && refuse(text)) throw std::runtime_error("Invalid address.");
        static const std::regex source_path(R"(\$\.sessions\.sources\[\?\(@\.id==([0-9]+)\)\]\[0\])");
        static const std::regex sink_path(R"(\$\.sessions\.sinks\[\?\(@\.id==([0-9]+)\)\]\[0\])");
        const std::string path = rapidjson::ConstValueRef(message)[device::fields::path]->GetString();
        const device::Value& value = rapidjson::ConstValueRef(message)[device::fields::value];
        std::smatch m;
        std::string published;
        if (std::regex_match(path, m, source_path)) {
            const unsigned id = unsigned(std::stoul(m[1].str()));
            published = rapidjson::ConstValueRef(value).ToString();  // a new session
            for (session_source& s : state.sources) {
                if (s.id != id) continue;
                device::Document doc(0x7e22);
                doc.Parse(session_source_json(s));
                if (value.HasMember("enabled")) doc["enabled"].SetBool(rapidjson::ConstValueRef(value["enabled"]).GetBool());
                if (value.HasMember("streams") && value["streams"].IsArray() && !value["streams"].Empty() &&
                    value["streams"][0].HasMember("address"))
                    doc["streams"][0]["address"].CopyFrom(value["streams"][0]["address"], doc.GetAllocator());
                if (const std::optional<int> code = outcome ? outcome(text) : std::nullopt) {
                    doc.RemoveMember("state");
                    device::Value state(rapidjson::kObjectType);
                    state.AddMember("code", *code, doc.GetAllocator());
                    doc.AddMember("state", state, doc.GetAllocator());
                }
                published = rapidjson::ConstValueRef(doc).ToString();
            }
        } else if (std::regex_match(path, m, sink_path)) {
            const unsigned id = unsigned(std::stoul(m[1].str()));
            auto sink = sinks.find(id);
            published = rapidjson::ConstValueRef(value).ToString();  // a new session
            if (sink != sinks.end()) {
                device::Document doc(0x7e23);
                doc.Parse(sink->second);
                for (const char* member : {"source", "manual_SDP"})
                    if (value.HasMember(member)) doc[member].CopyFrom(value[member], doc.GetAllocator());
                if (const std::optional<int> code = outcome ? outcome(text) : std::nullopt) {
                    doc["state"]["code"].SetInt(*code);
                } else if (value.HasMember("source")) {
                    // As the device's sink: a transport file it takes is a stream set up at
                    // once (2), a cleared source none (0); any other source is resolving.
                    const std::string source = doc["source"].IsString() ? doc["source"].GetString() : "";
                    const std::string file = doc["manual_SDP"].IsString() ? doc["manual_SDP"].GetString() : "";
                    const bool manual = source.rfind("manual://", 0) == 0 && !file.empty();
                    doc["state"]["code"].SetInt(manual ? 2 : 0);
                }
                sink->second = published = rapidjson::ConstValueRef(doc).ToString();
            }
        }
        if (published.empty()) throw std::runtime_error("Not a valid session source.");
        raw->publish(device::channels::settings_channel, configuration_message(path, published));
        if (not_saved && not_saved(text)) throw std::runtime_error("Applied but not saved: read-only folder");
    }
    std::shared_ptr<zeroconf::client> get_zeroconf() override {
        std::shared_ptr<std::promise<void>> gone = std::move(gone_signal);
        return std::shared_ptr<zeroconf::client>(nullptr, [this, gone](zeroconf::client*) {
            deleted_on = std::this_thread::get_id();
            if (gone) gone->set_value();
        });
    }
    const device::host_information& get_host_information() const override { return host; }
    void bridge_publish_all(device::bridge_interface& bridge) override {
        if (before_publish_all) before_publish_all();
        if (raw->MutexHeldByThisThread()) ++order_faults;
        ++publish_all_calls;
        // As the device does: the state read under its mutex, handed over once it let go.
        const std::shared_ptr<const device::Document> state_read = whole_state();
        std::function<void()> window;
        {
            boost::lock_guard lock(mutex);
            window = between_read_and_handover;
        }
        if (window) window();
        bridge.publish(device::channels::settings_channel, state_read);
        ++publish_all_handed;
    }
};

}  // namespace nmos
}  // namespace test
