// What the device answers on its CometD request channels: "update" with the whole state,
// the discovery queries ("sessions", "sessions_ex", "devices", "devices_ex"), and the
// configuration messages of the settings channel. Answers go to the asking client only.

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/adservice.h"
#include "device/standard_device.h"
#include "device/value_checks.h"
#include "sap/services.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

namespace {

// Each kind of answer has its own id, handed to every Document made for it: this one for
// send_update, the next for answer_query.
constexpr int update_allocator_id = 0x4000001;
constexpr int query_allocator_id = 0x4000002;

// The objects of a registry type indexed by slot; a slot never filled holds null.
template <class T>
std::vector<std::shared_ptr<T>> by_slot() {
    // The position in the result is the slot number, so an entry that fails the cast is kept as
    // null rather than skipped. With slots 0 and 2 filled out of three, the result is {a, null, c}
    // and c stays at index 2. sessions_ex relies on this to pair two registries and to report the
    // index as the port.
    std::vector<std::shared_ptr<T>> out;
    for (const auto& entry : tools::resolver::manager::copy_items<T>()) {
        auto typed = std::dynamic_pointer_cast<tools::resolver::item0<T>>(entry);
        out.push_back(typed ? typed->getter() : nullptr);
    }
    return out;
}

// An object without the member, a member that is no string and a value that is no object all give
// an empty text, so callers cannot tell these from an empty string. The length is passed along, so
// a zero inside the text does not cut it.
std::string text_member(const Value& object, const char* name) {
    if (!object.IsObject()) return std::string();
    auto m = object.FindMember(name);
    if (m == object.MemberEnd() || !m->value.IsString()) return std::string();
    return std::string(m->value.GetString(), m->value.GetStringLength());
}

}  // namespace

std::string standard_device::get_session_name_without_prefix(const std::string& text) const {
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) return text.substr(scheme + 3);
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) return text.substr(colon + 1);
    return text;
}

bool standard_device::is_session_listened(const std::string& name, bool strip) const {
    boost::lock_guard lock(mutex_);
    // With strip, both sides lose their prefix, so a sink matches whatever scheme its source was
    // written with; without it the texts must be equal.
    const std::string wanted = strip ? get_session_name_without_prefix(name) : name;
    for (const auto& s : sinks_) {
        const std::string& source = s.second->get_source();
        if ((strip ? get_session_name_without_prefix(source) : source) == wanted) return true;
    }
    return false;
}

void standard_device::handle_message(std::shared_ptr<cometd::client_interface> client,
                                     const cometd::json_value& message) {
    // A message that is no object, or whose channel is missing or unknown, is dropped without an
    // answer.
    if (!message.IsObject()) return;
    const std::string channel = text_member(message, cometd::field::channel);
    const Value& data = rapidjson::ConstValueRef(message)[cometd::field::data];

    if (channel == channels::service_commands_channel) {
        // Only a command that is present is checked: data without one, or data that is no object,
        // still gets the whole state.
        if (data.IsObject() && data.HasMember(fields::command)) {
            const Value& command = data[fields::command];
            if (!command.IsString() || std::string(command.GetString(), command.GetStringLength()) != "update") {
                const std::string named = command.IsString()
                                              ? std::string(command.GetString(), command.GetStringLength())
                                              : rapidjson::ConstValueRef(command).ToString();
                // The client's mistake: named, with what it could have asked for.
                checks::refuse("Unknown command: " + tools::quoted_prefix(named) + " (known: " + known_commands() +
                               ")");
            }
        }
        send_update(*client);
    } else if (channel == channels::service_query_channel) {
        // A missing query arrives as an empty text, which answer_query refuses like any unknown
        // one.
        answer_query(*client, text_member(data, fields::query));
    } else if (channel == channels::service_settings_channel) {
        configure(data);
    }
}

// These are the channels handle_message acts on; one added there that can take the device mutex
// belongs here too.
bool standard_device::may_wait(const std::string& channel) const {
    // A query waits for the device mutex (the sessions it lists), which a set-up may hold.
    return channel == channels::service_settings_channel || channel == channels::service_commands_channel ||
           channel == channels::service_query_channel;
}

std::string standard_device::known_commands() const { return "update"; }

// Shown to the client in a refusal; keep it in step with the branches of answer_query.
std::string standard_device::known_queries() const { return "sessions, sessions_ex, devices, devices_ex"; }

void standard_device::send_update(cometd::client_interface& client) const {
    auto document = std::make_shared<Document>(update_allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    Value value(rapidjson::kObjectType);
    {
        // The lock covers only the copying of the state; the document is completed and sent after
        // its release.
        boost::lock_guard lock(mutex_);
        store_state(value, a);
    }
    rapidjson::ValueRef(*document).AddMemberRef(fields::path, "$", a).AddMemberRef(fields::value, value, a);
    // Straight to the client: an answer, not a publication, so suspension does not hold it.
    client.publish(channels::settings_channel, document);
}

void standard_device::answer_query(cometd::client_interface& client, const std::string& query) const {
    auto document = std::make_shared<Document>(query_allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    Value result(rapidjson::kArrayType);
    // Set by every branch that reaches the publish below; an unknown query is refused first, so
    // nothing is sent for it.
    const char* answered = nullptr;

    if (query == "sessions") {
        answered = "sessions";
        // A set, so a name seen on several interfaces is listed once, and the answer comes out
        // sorted.
        std::set<std::string> names;
        for (const auto& service : tools::resolver::get_all<adservice>())
            if (service) {
                std::set<std::string> seen = service->sources();
                names.insert(seen.begin(), seen.end());
            }
        for (const auto& browser : tools::resolver::get_all<sap::service_browser>())
            if (browser) {
                std::set<std::string> seen = browser->sdp_sap_ids();
                names.insert(seen.begin(), seen.end());
            }
        // Passing the allocator makes the value copy the text, which must outlive names.
        for (const auto& n : names) result.PushBack(Value(n.c_str(), rapidjson::SizeType(n.size()), a), a);
    } else if (query == "sessions_ex") {
        answered = "sessions_ex";
        sessions_ex(result, a);
    } else if (query == "devices") {
        answered = "devices";
        // Only the interface the client is connected through is asked; "devices_ex" covers them
        // all.
        const std::uint32_t port = client.if_port_id();
        std::shared_ptr<adservice> service = tools::resolver::get<adservice>(port);
        if (!service) tools::resolver::throw_not_registered(tools::resolver::key<adservice>(), port);
        service->devices(result, a);
    } else if (query == "devices_ex") {
        // Answered under the plain name: the web application knows only that one.
        answered = "devices";
        // devices() appends, so the interfaces' lists follow one another; a device seen on two of
        // them appears twice, told apart by its "if_port_id".
        for (const auto& service : tools::resolver::get_all<adservice>())
            if (service) service->devices(result, a);
    } else {
        checks::refuse("Unknown query: " + tools::quoted_prefix(query) + " (known: " + known_queries() + ")");
    }

    rapidjson::ValueRef(*document).AddMemberRef(fields::query, answered, a).AddMemberRef(fields::result, result, a);
    client.publish(channels::query_channel, document);
}

void standard_device::sessions_ex(Value& result, Allocator& allocator) const {
    const auto services = by_slot<adservice>();
    const auto browsers = sap_ ? by_slot<sap::service_browser>() : std::vector<std::shared_ptr<sap::service_browser>>();

    // The browse results first: the services guard their own sets, and nothing here may
    // wait on them while holding the device mutex.
    std::vector<std::set<std::string>> dnssd(services.size()), sap(services.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (services[i]) dnssd[i] = services[i]->sources();
        // browsers may be the shorter list, and is empty without sap_, so the index is checked
        // before the slot; sap[i] then stays empty.
        if (i < browsers.size() && browsers[i]) sap[i] = browsers[i]->sdp_sap_ids();
    }

    std::vector<std::string> listened;  // each sink's source text
    {
        // The sources are copied so that the comparisons below run without the device mutex.
        boost::lock_guard lock(mutex_);
        listened.reserve(sinks_.size());
        for (const auto& s : sinks_) listened.push_back(s.second->get_source());
    }
    // For DNS-SD names, which carry no prefix: the sink's source loses its own before the
    // comparison.
    const auto used_by_name = [&](const std::string& name) {
        return std::any_of(listened.begin(), listened.end(), [&](const std::string& source) {
            return get_session_name_without_prefix(source) == name;
        });
    };
    // For SAP identifiers, compared as they stand, prefix included.
    const auto used_exactly = [&](const std::string& id) {
        return std::find(listened.begin(), listened.end(), id) != listened.end();
    };
    const auto entry = [&](const char* port_key, std::size_t port, const std::string& name, bool used) {
        Value object(rapidjson::kObjectType);
        rapidjson::ValueRef(object)
            .AddMemberRef(port_key, unsigned(port), allocator)
            .AddMemberRef(fields::name, name, allocator)
            .AddMemberRef("used", used, allocator);
        result.PushBack(object, allocator);
    };

    for (std::size_t i = 0; i < services.size(); ++i) {
        // The prefix is put on so that stripping takes it off again and not a part of the name:
        // "Hall:A" becomes "ravenna_session:Hall:A" and then "Hall:A", where stripping the bare
        // name would leave "A".
        for (const auto& n : dnssd[i])
            entry("if_port_id", i, n, used_by_name(get_session_name_without_prefix("ravenna_session:" + n)));
        // A session announced both ways is normally listed once, by its DNS-SD entry. With "Hall"
        // in dnssd[i], an identifier "x:Hall" is left out, unless a sink's source is exactly
        // "x:Hall": then both entries appear, both marked used. The key tells them apart,
        // "if_port_id" for DNS-SD and "port_id" for SAP.
        for (const auto& s : sap[i]) {
            if (used_exactly(s))
                entry("port_id", i, s, true);
            else if (!dnssd[i].count(get_session_name_without_prefix(s)))
                entry("port_id", i, s, false);
        }
    }
}

}  // namespace device
