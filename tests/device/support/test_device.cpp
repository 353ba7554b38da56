/*
 * Sessions that record what is done to them, and a device that keeps restarts and SDP texts in
 * memory for tests to read. The framework obtains sessions through the create functions, which
 * settle the id first, while add_sink and add_source write straight into the session tables. A
 * session reads its switches from its device: a constructor uses up fail_next_creation, while
 * record_messages and sink_start_state are read at each call. Functions that go to the tables or
 * to ios_ here take mutex_ themselves.
 */
#include "device/support/test_device.h"

#include <future>
#include <stdexcept>

namespace test {

namespace {

// Gives the "value" object when the path matches exactly, otherwise null. With path
// "$.sessions.sinks", the value {"name":"a"} is returned, while the value 3 gives null. The
// message must be a JSON object, and the pointer returned lasts only as long as the message.
const ::device::Value* creation_value(const ::device::Value& message, const char* path) {
    auto p = message.FindMember("path");
    auto v = message.FindMember("value");
    if (p == message.MemberEnd() || v == message.MemberEnd() || !p->value.IsString()) return nullptr;
    return std::string(p->value.GetString()) == path && v->value.IsObject() ? &v->value : nullptr;
}

// A missing member and one that is not a string both give the fallback, so a number under "name"
// changes nothing.
std::string text_member(const ::device::Value& object, const char* name, const std::string& otherwise) {
    auto m = object.FindMember(name);
    return m != object.MemberEnd() && m->value.IsString() ? m->value.GetString() : otherwise;
}

}  // namespace

int session_record::empty_messages() const {
    int n = 0;
    // Whole texts are compared, so the same members in another order do not count. Nothing is
    // counted while record_messages is off.
    for (auto& m : messages) n += m == R"({"path":"","value":{}})";
    return n;
}

test_sink::test_sink(test_device& device, std::uint32_t id) : standard_session_sink(device) {
    id_ = id;
    // The flag is cleared here, so one setting spoils one session. The refusal itself comes later,
    // from configure, once the object is complete.
    if (device.fail_next_creation) {
        throw_on_configure = true;
        device.fail_next_creation = false;
    }
}

void test_sink::configure(const ::device::Value& message) {
    // The cast holds because the constructor accepts nothing but a test_device. Recording comes
    // before the throw, so a refused message is still in the record.
    if (static_cast<test_device&>(device_).record_messages)
        record.messages.push_back(rapidjson::ConstValueRef(message).ToString());
    if (throw_on_configure) throw std::runtime_error("test sink refuses");
    // The present name is the fallback, so a creation message without a name keeps it.
    if (const ::device::Value* v = creation_value(message, "$.sessions.sinks")) name_ = text_member(*v, "name", name_);
}

void test_sink::start() {
    ++record.starts;
    state_code_ = static_cast<test_device&>(device_).sink_start_state;
}

void test_sink::stop() { ++record.stops; }

void test_sink::store_state(::device::Value& object, ::device::Allocator& allocator, bool) const {
    rapidjson::ValueRef(object).AddMemberRef("id", unsigned(id_), allocator).AddMemberRef("name", name_, allocator);
}

test_source::test_source(test_device& device, std::uint32_t id, bool auto_unicast)
    : standard_session_source(device, auto_unicast) {
    id_ = id;
    if (device.fail_next_creation) {
        throw_on_configure = true;
        device.fail_next_creation = false;
    }
}

void test_source::configure(const ::device::Value& message) {
    if (static_cast<test_device&>(device_).record_messages)
        record.messages.push_back(rapidjson::ConstValueRef(message).ToString());
    if (throw_on_configure) throw std::runtime_error("test source refuses");
    // Other paths are recorded above but change neither the name nor the destination.
    if (const ::device::Value* v = creation_value(message, "$.sessions.sources")) {
        name_ = text_member(*v, "name", name_);
        destination = text_member(*v, "address", destination);
    }
}

void test_source::store_state(::device::Value& object, ::device::Allocator& allocator, bool) const {
    ::device::Value state(rapidjson::kObjectType);
    // The code sits one level down: a source with id 3 and code 1 has "id":3 and
    // "state":{"code":1}.
    rapidjson::ValueRef(state).AddMemberRef("code", int(state_code_), allocator);
    rapidjson::ValueRef(object)
        .AddMemberRef("id", unsigned(id_), allocator)
        .AddMemberRef("name", name_, allocator)
        .AddMemberRef("state", state, allocator);
}

std::string test_source::get_sdp(unsigned port, bool) const {
    return "v=0\r\no=- " + std::to_string(id_) + " 0 IN IP4 192.168.0." + std::to_string(port + 1) + "\r\ns=" +
           name_ + "\r\nc=IN IP4 " + destination + "/15\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n";
}

// Keeps the text as it is at this moment, so a later rename shows only in later entries.
void test_source::publish_sdp() const { published_sdps.push_back(get_sdp(0, false)); }

// The base is initialised before the members, so network is still whole when the base gets it, and
// net_ can take it over last.
test_device::test_device(std::shared_ptr<cometd::handler> handler, std::shared_ptr<test_network> network)
    : standard_device(handler, nullptr, nullptr, network),
      recorder_(std::dynamic_pointer_cast<recording_handler>(handler)),
      net_(std::move(network)) {}

std::shared_ptr<::device::standard_session_source> test_device::create_session_source(bool auto_unicast,
                                                                                   std::uint32_t id) {
    // The session carries the id returned here, not the one asked for. Zero means no id, and the
    // caller gets null instead of a session.
    std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    return std::make_shared<test_source>(*this, granted, auto_unicast);
}

std::shared_ptr<::device::standard_session_sink> test_device::create_session_sink(std::uint32_t id) {
    std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    return std::make_shared<test_sink>(*this, granted);
}

bool test_device::device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const {
    sdp_store[name] = sdp;
    return true;
}

// An unknown name returns false and leaves sdp as it was.
bool test_device::device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const {
    auto it = sdp_store.find(name);
    if (it == sdp_store.end()) return false;
    sdp = it->second;
    return true;
}

// The launch policy matters: a deferred task would run on the calling thread, where try_lock on a
// mutex it already owns is undefined or, for a recursive one, succeeds.
bool test_device::device_mutex_held() const {
    // Another thread can take it unless someone (in these tests: the caller) holds it.
    return std::async(std::launch::async, [this] {
               if (!mutex_.try_lock()) return true;
               mutex_.unlock();
               return false;
           }).get();
}

// The mutex is probed during the call, so the entry tells how the caller stood at that moment.
void test_device::restart_sources(bool flag) { source_restarts.push_back({flag, device_mutex_held()}); }
void test_device::restart_sinks(bool flag) { sink_restarts.push_back({flag, device_mutex_held()}); }

void test_device::set_identity_name(const std::string& name, unsigned capacity) {
    boost::lock_guard lock(mutex_);
    auto& a = state_.GetAllocator();
    rapidjson::ValueRef{state_}("identity", a)("name", a).SetStringRaw(name.c_str(), rapidjson::SizeType(name.size()),
                                                                       &a, capacity);
}

void test_device::set_ios(const std::string& json) {
    boost::lock_guard lock(mutex_);
    ios_.Parse(json);
}

std::string test_device::ios_text() const {
    boost::lock_guard lock(mutex_);
    return rapidjson::ConstValueRef(ios_).ToString();
}

// Takes the id as given, without get_valid_id, and replaces a session already under it. The
// constructor still uses up fail_next_creation.
std::shared_ptr<test_sink> test_device::add_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto s = std::make_shared<test_sink>(*this, id);
    sinks_[id] = s;
    return s;
}

std::shared_ptr<test_source> test_device::add_source(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    auto s = std::make_shared<test_source>(*this, id, false);
    sources_[id] = s;
    return s;
}

std::shared_ptr<test_sink> test_device::sink(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sinks_.find(id);
    // The downcast relies on the table holding test sinks only, which is what create_session_sink
    // and add_sink make.
    return it == sinks_.end() ? nullptr : std::static_pointer_cast<test_sink>(it->second);
}

std::shared_ptr<test_source> test_device::source(std::uint32_t id) const {
    boost::lock_guard lock(mutex_);
    auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : std::static_pointer_cast<test_source>(it->second);
}

std::vector<std::uint32_t> test_device::sink_ids() const {
    boost::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (auto& s : sinks_) ids.push_back(s.first);
    return ids;
}

std::vector<std::uint32_t> test_device::source_ids() const {
    boost::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (auto& s : sources_) ids.push_back(s.first);
    return ids;
}

std::string test_device::state_text() const {
    ::device::Document doc(-1);
    // A new document is null, and members can be added only to an object.
    doc.SetObject();
    store_state(doc, doc.GetAllocator());
    return rapidjson::ConstValueRef(doc).ToString();
}

void test_device::configure_text(const std::string& json) {
    ::device::Document doc(-1);
    doc.Parse(json);
    // Checked before configure, so a typing error in a test shows as invalid_argument with its
    // text and never reaches the device.
    if (doc.HasParseError()) throw std::invalid_argument("bad test message: " + json);
    configure(doc);
}

}  // namespace test
