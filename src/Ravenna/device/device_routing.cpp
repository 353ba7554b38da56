// The device layer's share of the CometD requests and of the configuration messages: its
// own queries and commands, and the routing of a message to the device name, the ios
// document, the sample rate, the bridges and then the framework.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ravenna/device/device_base.h"
#include "device/follow_path.h"
#include "device/value_checks.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/pattern.h"
#include "tools/resolver.h"
#include "tools/utf8.h"

namespace device {

namespace {

constexpr int sink_delays_allocator_id = 0x5000007;
constexpr int source_codecs_allocator_id = 0x5000009;
constexpr int frame_size_allocator_id = 0x500000A;

constexpr unsigned dsd_rate = 352800;

const std::string& name_target() {
    static const std::string t("$.identity.name");
    return t;
}

const std::string& frame_size_target() {
    static const std::string t("$.frame_size_at_1FS");
    return t;
}

// The io paths, in the order they are tried; io ids (any text without quotes: the ALSA
// device's is "Audio Device") may be quoted either way.
const tools::pattern& ins_by_index() {
    static const tools::pattern r("\\$\\.ios\\[\\?\\(@\\.id==[\"']([^\"']+)[\"']\\)\\]\\[0\\]\\.ins\\[([0-9]+)\\]");
    return r;
}
const tools::pattern& ins_by_id() {
    static const tools::pattern r(
        "\\$\\.ios\\[\\?\\(@\\.id==[\"']([^\"']+)[\"']\\)\\]\\[0\\]\\.ins\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\]");
    return r;
}
const tools::pattern& outs_by_index() {
    static const tools::pattern r("\\$\\.ios\\[\\?\\(@\\.id==[\"']([^\"']+)[\"']\\)\\]\\[0\\]\\.outs\\[([0-9]+)\\]");
    return r;
}
const tools::pattern& outs_by_id() {
    static const tools::pattern r(
        "\\$\\.ios\\[\\?\\(@\\.id==[\"']([^\"']+)[\"']\\)\\]\\[0\\]\\.outs\\[\\?\\(@\\.id==([0-9]+)\\)\\]\\[0\\]");
    return r;
}
const tools::pattern& first_io_channel() {
    static const tools::pattern r("\\$\\.ios\\[0\\]\\.(ins|outs)\\[([0-9]+)\\]");
    return r;
}
const tools::pattern& io_flag() {
    static const tools::pattern r("\\$\\.ios\\[\\?\\(@\\.id==[\"'](.*)[\"']\\)\\]\\[.*\\]");
    return r;
}
const tools::pattern& io_configuration() {
    static const tools::pattern r("\\$\\.ios\\[\\?\\(@\\.id==[\"'](.*)[\"']\\)\\]\\[0\\]\\.configuration");
    return r;
}

std::string text_of(const Value& text) { return std::string(text.GetString(), text.GetStringLength()); }

std::string text_member(const Value& object, const char* name) {
    if (!object.IsObject()) return std::string();
    auto m = object.FindMember(name);
    if (m == object.MemberEnd() || !m->value.IsString()) return std::string();
    return text_of(m->value);
}

// An io object whose "id" is that text.
bool is_io(const Value& io, const std::string& id) {
    if (!io.IsObject()) return false;
    auto m = io.FindMember(fields::id);
    return m != io.MemberEnd() && m->value.IsString() && text_of(m->value) == id;
}

bool contains(const char* text, std::size_t length, const char* part) {
    const std::size_t n = std::strlen(part);
    for (std::size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(text + i, part, n) == 0) return true;
    return false;
}

// A {"query", "result"} answer in a document of its own allocator id.
std::shared_ptr<Document> query_answer(int allocator_id, const char* query) {
    auto document = std::make_shared<Document>(allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef(*document).AddMemberRef(fields::query, query, a);
    rapidjson::ValueRef{*document}(fields::result, a).get().SetArray();
    return document;
}

Value& result_of(Document& document) { return document[fields::result]; }

// Digits of a path as an index; a number past 32 bits is no index of any array.
unsigned path_index(const std::string& digits) {
    unsigned long long n = 0;
    for (char c : digits) {
        n = n * 10 + unsigned(c - '0');
        if (n > 0xFFFFFFFFull) throw std::out_of_range("io index out of range: " + digits);
    }
    return unsigned(n);
}

// A bridge's conditional change under way on this thread (bridge_configure_if): decided by
// the first device_base::configure it reaches, in the hold of the device mutex that applies
// it. The concrete device's configure (its save) wraps that call and runs after the hold.
struct conditional_change {
    const std::function<bool()>* holds = nullptr;
    bool applied = false;
};
thread_local conditional_change* t_conditional_change = nullptr;

}  // namespace

void device_base::handle_message(std::shared_ptr<cometd::client_interface> client, const cometd::json_value& message) {
    const std::string channel = text_member(message, cometd::field::channel);
    const Value& data = rapidjson::ConstValueRef(message)[cometd::field::data];

    if (channel == channels::service_query_channel && data.IsObject() && data.HasMember(fields::query) &&
        data[fields::query].IsString()) {
        const std::string query = text_of(data[fields::query]);
        std::shared_ptr<Document> answer;
        if (query == "sessionSinkDelays") {
            answer = query_answer(sink_delays_allocator_id, "sessionSinkDelays");
            const unsigned f = get_frame_size();
            Value& result = result_of(*answer);
            Allocator& a = answer->GetAllocator();
            for (unsigned k : {0u, 2u, 3u, 4u, 5u}) result.PushBack(k * f, a);
            // Small frames would offer only short delays: two long ones are offered as well.
            if (6ull * f < 1024) result.PushBack(1024u, a).PushBack(2048u, a);
        } else if (query == "sessionSourceCodecs") {
            answer = query_answer(source_codecs_allocator_id, "sessionSourceCodecs");
            rapidjson::ValueRef result(result_of(*answer));
            Allocator& a = answer->GetAllocator();
            result.PushBackRef("L16", a).PushBackRef("L24", a);
            if (get_sampling_rate() == dsd_rate)
                for (const char* codec : {"DSD64", "DSD64_32", "DSD128", "DSD128_32", "DSD256"})
                    result.PushBackRef(codec, a);
        } else if (query == "frameSize") {
            answer = query_answer(frame_size_allocator_id, "frameSize");
            result_of(*answer).PushBack(get_frame_size(), answer->GetAllocator());
        }
        if (answer) {
            // To the asker only, suspended publication or not: an answer is no publication.
            client->publish(channels::query_channel, answer);
            return;
        }
    } else if (channel == channels::service_commands_channel && data.IsObject() && data.HasMember(fields::command) &&
               data[fields::command].IsString()) {
        const std::string command = text_of(data[fields::command]);
        if (command == "shutdown") {
            RV_LOG(5, "SHUTDOWN!!!!!!!!!!!!!!!!!!!!\n");
            command_shutdown();
            return;
        }
        if (command == "reboot") {
            RV_LOG(5, "REBOOT!!!!!!!!!!!!!!!!!!!!\n");
            command_reboot();
            return;
        }
        if (command == "reboot_rescue") {
            RV_LOG(5, "REBOOT IN RESCUE MODE!!!!!!!!!!!!!!!!!!!!\n");
            command_reboot_rescue();
            return;
        }
        if (command == "restart") {
            RV_LOG(5, "RESTART !!!!!!!!!!!!!!!!!!!!\n");
            command_restart_app();
            return;
        }
        if (command == "save") {
            RV_LOG(5, "SAVE!!!!!!!!!!!!!!!!!!!!\n");
            check_accepting_changes();
            if (!save_configuration(configuration_path_)) throw std::runtime_error("Unable to save the configuration.");
            return;
        }
    }
    standard_device::handle_message(std::move(client), message);
}

std::string device_base::known_commands() const {
    return standard_device::known_commands() + ", save, restart, reboot, reboot_rescue, shutdown";
}

std::string device_base::known_queries() const {
    return standard_device::known_queries() + ", sessionSinkDelays, sessionSourceCodecs, frameSize";
}

bool device_base::bridge_configure_if(const Value& message, const std::function<bool()>& holds) {
    conditional_change change{&holds, false};
    conditional_change* const outer = t_conditional_change;
    t_conditional_change = &change;
    struct restore {
        conditional_change* outer;
        ~restore() { t_conditional_change = outer; }
    } back{outer};
    configure(message);
    return change.applied;
}

void device_base::configure(const Value& message) {
    check_accepting_changes();
    // A conditional change is decided and applied in one hold of the device mutex: no
    // other change lands between the two.
    std::unique_lock<device_mutex_type> decided(mutex_, std::defer_lock);
    if (conditional_change* change = t_conditional_change) {
        t_conditional_change = nullptr;  // a message this one gives rise to is no condition's
        decided.lock();
        // The change may set a stream up under this hold: reads answer from the device as
        // it is now meanwhile.
        refresh_read_copies();
        if (!(*change->holds)()) return;
        change->applied = true;
    }
    rapidjson::ConstValueRef m(message);
    const Value& path_value = m[fields::path];
    checks::path(path_value);
    const char* const path = path_value.GetString();
    const std::size_t length = path_value.GetStringLength();
    const Value& value = m[fields::value];

    // 1. The device name; a refusal reaches the sender like every other. An empty name is
    // no name to register: refused, and nothing else changes with a name.
    if (const Value* name = follow_path(name_target(), value, path, length)) {
        if (!name->IsString()) checks::refuse("the device name must be a text");
        if (name->GetStringLength() == 0) checks::refuse("the device name must not be empty");
        // Spaces alone show as no name; what a saved file holds is loaded as it was.
        if (!loading() && checks::blank(text_of(*name))) checks::refuse("the device name must not be only spaces");
        try {
            standard_device::configure(message);
        } catch (const std::exception& e) {
            RV_LOG(3, "runtime error while standard_device::configure: %s\n", e.what());
            throw;
        }
        boost::lock_guard lock(mutex_);
        name_set_ = true;
        return;
    }

    // 2-5. Input and output names of one io. The plain search keeps the regular
    // expressions off every other message.
    std::vector<std::string> match;
    const bool io_path = contains(path, length, "$.ios[?");
    // A member of one input or output: its name is the channel's rename; nothing else of
    // a channel is written, and the refusal says how a name is.
    if ((io_path || contains(path, length, "$.ios[0].")) && std::memchr(path, '.', length)) {
        const char* dot = path + length;
        while (dot != path && *(dot - 1) != '.') --dot;
        const std::size_t channel_length = std::size_t(dot - 1 - path);
        const char* const channel = path;
        const bool is_channel = first_io_channel().match(channel, channel_length, &match) ||
                                (io_path && (ins_by_index().match(channel, channel_length, &match) ||
                                             ins_by_id().match(channel, channel_length, &match) ||
                                             outs_by_index().match(channel, channel_length, &match) ||
                                             outs_by_id().match(channel, channel_length, &match)));
        if (is_channel) {
            const std::string channel_path(channel, channel_length);
            const std::string member(dot, std::size_t(path + length - dot));
            if (member != fields::name)
                checks::refuse("Unknown path: " + tools::quoted_prefix({path, length}) +
                               " (only a channel's name is written: " +
                               "{\"path\":\"" + channel_path + "\",\"value\":{\"name\":...}})");
            Document rename(-1);
            Allocator& a = rename.GetAllocator();
            rename.SetObject();
            Value name_object(rapidjson::kObjectType);
            Value name_copy;
            rapidjson::ValueRef(name_copy).CopyFrom(value, a);
            rapidjson::ValueRef(name_object).AddMemberRef(fields::name, name_copy, a);
            rapidjson::ValueRef(rename).AddMemberRef(fields::path, channel_path, a).AddMemberRef(fields::value, name_object, a);
            device_base::configure(rename);
            return;
        }
    }
    if (first_io_channel().match(path, length, &match)) {
        // The first io by position: the same channel as by its id.
        std::string io_id;
        {
            boost::lock_guard lock(mutex_);
            if (ios_.IsArray() && !ios_.Empty()) io_id = text_member(ios_[0], fields::id);
        }
        if (io_id.empty()) checks::refuse("no io 0");
        rename_io_channel(match[1] == "ins", io_id, path_index(match[2]), message, value);
        return;
    }
    if (io_path) {
        bool ins = true;
        bool found = ins_by_index().search(path, length, &match) || ins_by_id().search(path, length, &match);
        if (!found) {
            ins = false;
            found = outs_by_index().search(path, length, &match) || outs_by_id().search(path, length, &match);
        }
        if (found) {
            rename_io_channel(ins, match[1], path_index(match[2]), message, value);
            return;
        }
    }

    // 6. An io's "configured" flag.
    if (io_path && io_flag().match(path, length, &match)) {
        static const char* const io_members[] = {fields::id,  fields::name,   fields::ins,          fields::outs,
                                                 "configuration", fields::configured, "capabilities", nullptr};
        if (!value.IsObject()) checks::refuse("the value of an io must be an object");
        checks::known_members(value, "an io", io_members);
        if (!value.HasMember(fields::configured)) return;
        const bool configured = checks::flag(value[fields::configured], "configured");
        const std::string io_id = match[1];
        // The ios document is copied by store_state and replaced by update_ios elsewhere.
        boost::lock_guard lock(mutex_);
        if (!ios_.IsArray()) return;
        for (auto& io : ios_.GetArray()) {
            if (!is_io(io, io_id)) continue;
            auto flag = io.FindMember(fields::configured);
            // The document is frozen: the member is rewritten in place, never added.
            if (flag == io.MemberEnd()) continue;
            flag->value.SetBool(configured);
            // The flag alone: nothing else an io object may carry is written here.
            Document echo(-1);
            echo.SetObject();
            rapidjson::ValueRef(echo).AddMemberRef(fields::configured, configured, echo.GetAllocator());
            publish_setting(std::string(path, length), echo);
        }
        return;
    }

    // 7. The io sample rate.
    if ((length == std::strlen("$.ios[0].configuration") && std::memcmp(path, "$.ios[0].configuration", length) == 0) ||
        (io_path && io_configuration().match(path, length, &match))) {
        static const char* const configuration_members[] = {"sampleRate", nullptr};
        if (!value.IsObject()) checks::refuse("the value of an io's configuration must be an object");
        checks::known_members(value, "an io's configuration", configuration_members);
        if (!value.HasMember("sampleRate")) return;
        const Value& rate = value["sampleRate"];
        // null is no rate either: the same mistake as any other type.
        if (!rate.IsUint())
            checks::refuse(std::string("sampleRate must be an unsigned integer, not ") +
                           (rate.IsNumber() ? rapidjson::ConstValueRef(rate).ToString()
                            : rate.IsNull() ? "null"
                            : rate.IsString() ? "a text"
                            : rate.IsBool()   ? "a bool"
                            : rate.IsArray()  ? "an array"
                                              : "an object"));
        const unsigned wanted = rate.GetUint();
        // A rate outside the advertised ones never reaches the driver; one the driver
        // refuses all the same leaves the device at its old rate. Both are the asker's to know.
        const std::vector<unsigned> supported = supported_sample_rates();
        std::string list;
        for (unsigned r : supported) list += (list.empty() ? "" : ", ") + std::to_string(r);
        if (std::find(supported.begin(), supported.end(), wanted) == supported.end())
            checks::refuse("sampleRate " + std::to_string(wanted) + " is not supported (supported: " + list + ")");
        if (!configure_sample_rate(wanted))
            checks::refuse("sampleRate " + std::to_string(wanted) + " was refused by the driver; the rate stays " +
                           std::to_string(get_sampling_rate()) + " (supported: " + list + ")");
        return;
    }

    // 8. The frame size is the start-up file's to set, never a message's.
    if (follow_path(frame_size_target(), value, path, length)) return;

    // 9. The bridges' settings (checked here, the bridges may be off), then always the framework.
    const std::string path_text(path, length);
    const bool bridge_path = check_bridge_settings(path_text, value);
    const bool known = configure_known(message);
    for (auto& bridge : bridges())
        if (bridge->set_state(path_text, value)) break;
    if (!known && !bridge_path) checks::refuse(unknown_path_text(path_text));
}

bool device_base::check_bridge_settings(const std::string& path, const Value& value) const {
    // The NMOS node's settings, whether or not a node runs.
    static const std::string targets[] = {"$.NMOS.api.port", "$.NMOS.api.enable", "$.NMOS.configuration.mode",
                                          "$.NMOS.configuration.search_domain", "$.NMOS.configuration.address"};
    bool known = false;
    for (const std::string& t : targets)
        known = known || t == path || (t.compare(0, path.size(), path) == 0 && path.size() > 1 &&
                                       (t[path.size()] == '.'));
    if (const Value* v = follow_path(targets[0], value, path)) {
        const std::int64_t port = checks::integer(*v, "the NMOS api port", 1, 65535);
        // The node's own server cannot listen where the web server does. A saved file that
        // holds such a port still loads: the node's state then says that it does not serve.
        if (!loading())
            for (const auto& server : tools::resolver::get_all<httprtsp::server>()) {
                std::uint16_t web = 0;
                try {
                    web = server->local_endpoint().port();
                } catch (const std::exception&) {
                    continue;  // a server that no longer listens holds no port
                }
                if (web == port)
                    checks::refuse("the NMOS api port " + std::to_string(port) +
                                   " is the device's web port: the node needs a port of its own");
            }
    }
    if (const Value* v = follow_path(targets[1], value, path)) checks::flag(*v, "the NMOS api switch");
    if (const Value* v = follow_path(targets[2], value, path)) checks::integer(*v, "the NMOS registration mode", 0, 2);
    for (int k : {3, 4})
        if (const Value* v = follow_path(targets[k], value, path))
            checks::text(*v, k == 3 ? "the NMOS search domain" : "the NMOS registry address",
                         tools::limits::NMOS_setting_text_capacity);
    return known;
}

void device_base::rename_io_channel(bool ins, const std::string& io_id, unsigned index, const Value& message,
                                    const Value& value) {
    static const char* const channel_members[] = {fields::name, fields::id, fields::state, nullptr};
    if (!value.IsObject()) checks::refuse(std::string("the value of an ") + (ins ? "input" : "output") + " must be an object");
    checks::known_members(value, ins ? "an input" : "an output", channel_members);
    if (!value.HasMember(fields::name)) return;
    const Value& name = value[fields::name];
    const char* list = ins ? fields::ins : fields::outs;

    boost::lock_guard lock(mutex_);
    if (!ios_.IsArray()) return;
    for (auto& io : ios_.GetArray()) {
        if (!is_io(io, io_id)) continue;
        auto channels_of = io.FindMember(list);
        if (channels_of == io.MemberEnd() || !channels_of->value.IsArray() || index >= channels_of->value.Size())
            checks::refuse(std::string("no ") + (ins ? "input " : "output ") + std::to_string(index) + " in io " +
                           io_id);
        Value& channel = channels_of->value[index];
        if (!channel.IsObject() || !channel.HasMember(fields::name))
            checks::refuse(std::string("no name of ") + (ins ? "input " : "output ") + std::to_string(index) +
                           " in io " + io_id);
        const std::size_t capacity = rapidjson::ConstValueRef(channel[fields::name]).FixedCapacity();
        // The recorded capacity counts the terminating zero.
        checks::name(name, "an io name", capacity != 0 ? capacity - 1 : tools::limits::io_channel_name_capacity);
        if (!loading() && checks::blank(text_of(name))) checks::refuse("an io name must not be only spaces");
        rapidjson::ValueRef(channel[fields::name]).UpdateString(name.GetString(), name.GetStringLength());
        const std::string received = text_of(name);
        // Kept apart from the ios document, which the driver's view rebuilds.
        io_names_[io_channel_key{io_id, ins, index}] = received;
        if (ins)
            update_ios_ins_name(io_id, index, received);
        else
            update_ios_outs_name(io_id, index, received);
        // The name alone: a channel's other members are not written by a message.
        Document echo(-1);
        echo.SetObject();
        rapidjson::ValueRef(echo).AddMemberRef(fields::name, received, echo.GetAllocator());
        publish_setting(text_of(rapidjson::ConstValueRef(message)[fields::path]), echo);
        return;
    }
    checks::refuse("no io " + io_id);
}

}  // namespace device
