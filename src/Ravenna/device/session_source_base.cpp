/*
 * Runs one sending source: it checks the configuration, keeps the driver streams in step with it
 * and produces the SDP that describes them. start() is the centre: it stops, validates, makes sure
 * the destination MAC addresses are known, adds one stream per output port and publishes the
 * outcome. A missing unicast MAC address makes start() end without a stream; the lookup's answer
 * comes back through MAC_lookup_answered(), which calls start() again. configure() compares the
 * settings before and after, so that a change which does not touch the stream leaves it running.
 * state_code_, the stream handles, the MAC answers and the cached SDP texts are shared by these
 * paths and guarded by the device mutex, which one thread takes several times over in nested
 * calls.
 */
#include "Ravenna/device/session_source_base.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/VXAL_EthUtils.h"
#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_helpers.h"
#include "device/fields.h"
#include "device/follow_path.h"
#include "device/stream_destination.h"
#include "device/value_checks.h"
#include "httprtsp/server.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

namespace {

constexpr int state_document_id = 0x10002;
constexpr std::uint8_t default_ttl = 15;
constexpr std::uint8_t default_payload_type = 98;
constexpr const char* default_codec = "L24";
constexpr std::uint32_t default_frame_size = 64;
constexpr int default_channels = 8;

using lock_guard = boost::lock_guard<::device::device_mutex_type>;

// set_codec() refuses exactly these spellings; the comparison is case sensitive.
bool is_DSD(const std::string& codec) {
    return codec == "DSD64" || codec == "DSD64_32" || codec == "DSD128" || codec == "DSD128_32" || codec == "DSD256";
}

// Lets exceptions through, so a caller needs a handler: start() turns one into a failed set-up,
// and configure() into a description it cannot compare.
std::string local_address(unsigned port) {
    return tools::resolver::get<httprtsp::server>(port)->local_endpoint().address().to_string();
}

}  // namespace

// The device must already be owned by a shared_ptr: otherwise owner_ is empty and the destructor
// skips the removal of the streams. The per-port vectors get their size here and are indexed by
// port number from then on, which is why the methods check against number_of_if_ports().
session_source_base::session_source_base(device_base& device, std::uint32_t id, bool auto_unicast)
    : device_layer_source(device, auto_unicast),
      device_base_(device),
      owner_(device.weak_from_this()),
      joined_groups_(number_of_if_ports()),
      stream_handles_(number_of_if_ports(), 0),
      MAC_lookups_(number_of_if_ports()),
      MAC_answers_(number_of_if_ports()) {
    id_ = id;
    const Value& ios = device.ios();
    if (ios.IsArray() && !ios.Empty()) {
        const Value& first = ios[0];
        if (first.IsObject()) {
            auto it = first.FindMember("id");
            if (it != first.MemberEnd() && it->value.IsString()) io_ = it->value.GetString();
        }
    }
    ttl_ = default_ttl;
    payload_type_ = default_payload_type;
    ssrc_ = device.generate_SSRC();
    codec_ = default_codec;
    frame_size_ = default_frame_size;
    map_.clear();
    // The default map is the identity: channels 0 to 7 take inputs 0 to 7.
    for (int i = 0; i < default_channels; ++i) map_.push_back(i);
}

session_source_base::~session_source_base() {
    // A device that is gone (or going) removed this source's streams while it was whole
    // (device_base::destroy_data).
    const std::shared_ptr<const void> held = owner_.lock();
    // From here held keeps the device alive until the destructor ends, so device_base_ can be
    // used. Without it the reference could dangle, and nothing is touched.
    if (!held) return;
    // An exception leaving a destructor would end the process, so each one is logged and dropped
    // here.
    try {
        lock_guard lock(device_base_.device_mutex());
        remove_stream();
    } catch (const std::exception& e) {
        RV_LOG(3, "source %u: removing its streams failed: %s\n", unsigned(id_), e.what());
    } catch (...) {
        RV_LOG(3, "source %u: removing its streams failed\n", unsigned(id_));
    }
}

// Brings the source from any state to the one its configuration allows, and publishes the result
// on success, refusal and failure alike. It ends in 2 when streaming, in 1 when the settings are
// valid but there is no stream (switched off, streams held, or a MAC lookup running), in -99 when
// the set-up failed, or in the code validate() left.
void session_source_base::start() {
    lock_guard lock(device_base_.device_mutex());
    // While starting_ is set, the stop() below keeps the MAC answers this start is about to use.
    // As a destructor the clean-up also runs when something throws, and it runs before the catch
    // block.
    struct starting_scope {
        session_source_base& s;
        explicit starting_scope(session_source_base& source) : s(source) { s.starting_ = true; }
        ~starting_scope() {
            s.starting_ = false;
            for (auto& a : s.MAC_answers_) a = MAC_answer{};  // each answer serves one start
        }
    };
    // A destination or a number that does not read must not leave start: it runs from the
    // device timer's and the rate change's bulk restarts as well as from configuration.
    try {
        starting_scope scope(*this);
        stop();
        validate();
        // A switched-off source is validated as well but ends here in state 1. The order of the
        // tests matters: no lookup is begun while the device holds its streams back.
        if (enabled() && state_code_ == 1) {
            if (device_base_.streams_held()) {
                // State 1, no stream: the device's start sets it up.
            } else if (!destination_MACs_ready()) {
                // State 1, no stream: the answer of the lookup starts the source again.
            } else if (add_stream()) {
                state_code_ = 2;
                // Kept for io_changed(), which restarts the source when the codec in force no
                // longer equals the one the stream was made with.
                started_codec_ = get_codec();
            } else {
                state_code_ = -99;
            }
        }
    } catch (const std::exception& e) {
        RV_LOG(3, "source(%s): start failed: %s\n", name_.c_str(), e.what());
        // Dropping the tickets keeps a lookup begun by this failed start from starting the source
        // again. The removal then takes back a stream set up for one port before the exception.
        for (auto& l : MAC_lookups_) l = MAC_lookup{};
        try {
            remove_stream();
        } catch (const std::exception&) {
        }
        state_code_ = -99;
    }
    // Just a failed set-up is noted for a retry. A refusal by validate(), such as -104 for a held
    // destination, clears the retry, since repeating the same start would not help.
    if (state_code_ == -99)
        setup_retry_.failed(setup_retry::clock::now());
    else
        setup_retry_.reset();
    update_advertisement();
    RV_LOG_LIMITED(6, "session_source_base::started(): %s\n", name_.c_str());
    RV_LOG_LIMITED(6, "@@start\n");
    // A failed announcement is logged and leaves state_code_ alone; the state is published either
    // way.
    try {
        publish_sdp();
    } catch (const std::exception& e) {
        RV_LOG(3, "source(%s): announcing the SDP failed: %s\n", name_.c_str(), e.what());
    }
    publish_state();
}

void session_source_base::stop() {
    lock_guard lock(device_base_.device_mutex());
    RV_LOG_LIMITED(6, "session_source_base::stopped(): %s\n", name_.c_str());
    for (auto& l : MAC_lookups_) l = MAC_lookup{};  // a late answer finds no ticket
    // Inside start() the answers must survive this call, or the start would look the same address
    // up again without end.
    if (!starting_)
        for (auto& a : MAC_answers_) a = MAC_answer{};
    remove_stream();
    // Error codes stay as they are, so a source that io_changed() stops keeps showing why it was
    // stopped.
    if (state_code_ == 2) state_code_ = 1;
}

void session_source_base::restart(bool only_if_started) {
    lock_guard lock(device_base_.device_mutex());
    if (only_if_started && state_code_ != 2) return;
    // start() stops the source as well, but with starting_ set. This call runs without it and so
    // drops MAC answers still waiting for the other port, which makes the restart look them up
    // anew.
    stop();
    start();
}

// configure() leaves the driver alone when this returns true. A setting that goes into the stream
// must therefore be compared here, or a change to it would not reach a running stream. The name is
// not part of it, because set_name() renames running streams in place.
bool session_source_base::stream_settings::operator==(const stream_settings& o) const {
    return enabled == o.enabled && output_ports == o.output_ports && auto_unicast == o.auto_unicast && io == o.io &&
           destinations == o.destinations && codec == o.codec && ttl == o.ttl && payload_type == o.payload_type &&
           dscp == o.dscp && frame_size == o.frame_size && map == o.map;
}

session_source_base::stream_settings session_source_base::current_stream_settings() const {
    stream_settings s;
    s.enabled = enabled();
    s.output_ports = output_ports();
    s.auto_unicast = auto_unicast_mode();
    s.io = get_io();
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        // "a.b.c.d" and "a.b.c.d:5004" are one destination.
        const std::string& text = get_address(p);
        stream_destination read;
        // A text that does not read is kept as written, so a change to it still shows as a
        // difference.
        s.destinations.push_back(stream_destination::read(text, read) ? read.text() : text);
    }
    s.codec = get_codec();
    s.ttl = get_ttl();
    s.payload_type = get_payload_type();
    s.dscp = get_dscp();
    s.frame_size = get_frame_size();
    s.map = channel_map();
    return s;
}

// Applies a message in steps: note the old settings, refuse what must not be stored, let the base
// class store the rest, put bad destinations back, then choose between keeping the stream,
// starting and merely publishing. This method holds the device mutex for the steps around the base
// class's configure(), not during it.
void session_source_base::configure(const Value& message) {
    // Every port's description, to tell whether a change reached the SDP alone.
    auto descriptions = [this] {
        std::vector<std::string> texts;
        try {
            for (unsigned p = 0; p < number_of_if_ports(); ++p) texts.push_back(unversioned_sdp(p, false));
        } catch (const std::exception&) {
            texts.clear();  // none to compare: announced again to be sure
        }
        return texts;
    };
    std::vector<std::string> addresses;
    std::vector<bool> user_defined;
    stream_settings before;
    std::vector<std::string> described_before;
    bool was_streaming = false;
    {
        lock_guard lock(device_base_.device_mutex());
        was_streaming = state_code_ == 2;
        // The comparison values are taken just for a streaming source, since no other has a stream
        // to keep.
        if (was_streaming) {
            before = current_stream_settings();
            described_before = descriptions();
        }
        for (unsigned p = 0; p < number_of_if_ports(); ++p) {
            addresses.push_back(get_address(p));
            user_defined.push_back(get_address_user_defined(p));
        }
    }
    // A destination goes unchanged into the stream record and into every SDP line that SAP,
    // RTSP and HTTP send: configuration may only store what reads as one.
    auto refuse_bad_destinations = [&] {
        lock_guard lock(device_base_.device_mutex());
        for (unsigned p = 0; p < addresses.size(); ++p) {
            const std::string& now = get_address(p);
            // A destination that this message did not change is left alone, even if it would not
            // pass the check. For a refused one the address and its user-defined mark go back
            // together, so that they still match.
            if (now == addresses[p] || is_valid_source_destination(now)) continue;
            RV_LOG(3,
                   "source %u: destination of port %u refused (not a dotted IPv4 address with an optional port "
                   "1 to 65535); the previous one stays\n",
                   unsigned(id_), p);
            set_address(p, addresses[p]);
            set_address_user_defined(p, user_defined[p]);
        }
    };
    {
        lock_guard lock(device_base_.device_mutex());
        // Comes before the base class's configure(), so that a refused message has not yet changed
        // any setting.
        refuse_switching_on_to_held_destination(message);
    }
    try {
        standard_session_source::configure(message);
    } catch (...) {
        // The base class may have stored a destination before it threw, so the check is needed on
        // this path as well; the exception then goes on to the caller.
        refuse_bad_destinations();
        throw;
    }
    refuse_bad_destinations();

    lock_guard lock(device_base_.device_mutex());
    // The empty message: another source changed, went or moved. The destination it held
    // may be free now.
    const Value* path = message.IsObject() && message.HasMember(fields::path) ? &message[fields::path] : nullptr;
    const bool other_changed = path && path->IsString() && path->GetStringLength() == 0;
    // State 0 at this point asks for a new start. If the source was streaming and its stream
    // settings are equal, the handles are still valid and setting the state back to 2 is enough. A
    // change from "a.b.c.d" to "a.b.c.d:5004" ends up here too.
    if (state_code_ == 0 && was_streaming && current_stream_settings() == before) {
        // The same streams: the driver is not asked to change anything, and no receiver
        // hears a gap. A description that changed all the same (its reference clock, say)
        // is announced.
        state_code_ = 2;
        const std::vector<std::string> described_now = descriptions();
        // An empty list means a description could not be made, so there is no proof that nothing
        // changed and the SDP is announced.
        if (described_now.empty() || described_now != described_before) {
            try {
                publish_sdp();
            } catch (const std::exception& e) {
                RV_LOG(3, "source(%s): announcing the SDP failed: %s\n", name_.c_str(), e.what());
            }
        }
        publish_state();
    } else if (state_code_ == 0 || (other_changed && state_code_ == -104)) {
        // start() publishes by itself. Besides a changed source this serves one in state -104:
        // when another source lets go of the destination, the empty message gives it a new try.
        start();
    } else if (!other_changed) {
        // Another source's change leaves this one's state as it was: nothing to publish.
        publish_state();
    }
}

// Acts just when the source is off and the message sets its enabled member to true. It looks at
// the message before anything is stored, because a destination in the same message counts rather
// than the current one.
void session_source_base::refuse_switching_on_to_held_destination(const Value& message) const {
    if (enabled() || !message.IsObject() || !message.HasMember(fields::path) || !message.HasMember(fields::value))
        return;
    const Value& path_value = message[fields::path];
    if (!path_value.IsString()) return;
    const std::string path(path_value.GetString(), path_value.GetStringLength());
    const Value& value = message[fields::value];
    const std::string own = "$.sessions.sources[?(@.id==" + std::to_string(id_) + ")][0]";
    const Value* on = follow_path(own + ".enabled", value, path);
    if (!on || !on->IsBool() || !on->GetBool()) return;
    // The destinations the source would send to once on: the message's, else its own.
    const int O = output_ports();
    // Output value 2 covers all ports; another value names the single port to use. With 1 the
    // range is first = 1, last = 2, so the loop visits port 1 alone.
    const unsigned first = O == 2 ? 0 : unsigned(O);
    const unsigned last = O == 2 ? number_of_if_ports() : unsigned(O) + 1;
    for (unsigned p = first; p < last; ++p) {
        std::string destination = get_address(p);
        // The first port of the range reads address and a further one address_sec. A source that
        // sends on port 1 alone thus takes its destination from address, not from address_sec.
        const char* member = p == first ? ".streams[0].address" : ".streams[0].address_sec";
        if (const Value* given = follow_path(own + member, value, path); given && given->IsString())
            destination.assign(given->GetString(), given->GetStringLength());
        // An empty destination cannot collide with another source's; validate() reports it as -105
        // when the source starts.
        if (destination.empty()) continue;
        if (const standard_session_source* holder = destination_holder(p, destination))
            checks::refuse("source " + name_ + " cannot be switched on: its destination " + destination +
                           " is held by source " + std::to_string(holder->session_id()) + " (" +
                           holder->session_name() + ")");
    }
}

bool session_source_base::codec_supported(const std::string& codec) const {
    // A word length of 0 stands for a codec name that is not known.
    return get_codec_word_lenght(codec.c_str()) != 0;
}

bool session_source_base::destination_supported(const std::string& destination) const {
    // Empty text is accepted as a destination not yet given; the start then ends in -105.
    return destination.empty() || is_valid_source_destination(destination);
}

bool session_source_base::unicast_port_supported(std::uint16_t port) const { return port_accepted(port); }

void session_source_base::set_name(std::string name) {
    if (name == name_) return;
    // The name goes into the values the SDP is made from, and SDP is a text of lines, so a line
    // break in a name could end one line and begin another.
    if (has_control_character(name)) {
        RV_LOG(3, "source %u: a name with control characters is refused\n", unsigned(id_));
        return;
    }
    name_ = std::move(name);
    // Running streams are renamed through their handles, so a new name causes no gap in the audio.
    for (unsigned long handle : stream_handles_) {
        if (handle == 0) continue;
        std::string copy = name_;
        device_base_.update_RTPStream_name(handle, copy);
    }
}

bool session_source_base::set_codec(std::string codec) {
    // A refused codec leaves the previous one in place. Storing a new one does not touch a running
    // stream, which keeps its codec until the next start.
    if (is_DSD(codec)) return false;
    if (has_control_character(codec)) {
        RV_LOG(3, "source %u: a codec with control characters is refused\n", unsigned(id_));
        return false;
    }
    codec_ = std::move(codec);
    return true;
}

std::uint32_t session_source_base::get_frame_size() const { return device_base_.get_frame_size(); }

bool session_source_base::sends_rtcp() const { return device_base_.is_RTCP_enabled(); }

void session_source_base::on_source_rtsp_client_Added(std::uint32_t address, std::uint16_t port) {
    device_base_.on_source_rtsp_client_Added(address, port);
}

void session_source_base::on_source_rtsp_client_Removed(std::uint32_t address, std::uint16_t port) {
    device_base_.on_source_rtsp_client_Removed(address, port);
}

void session_source_base::publish_state() const {
    lock_guard lock(device_base_.device_mutex());
    auto document = std::make_shared<Document>(state_document_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    const std::string path = "$.sessions.sources[?(@.id==" + std::to_string(id_) + ")][0]";
    rapidjson::ValueRef root(*document);
    root.AddMemberRef(fields::path, path, a);
    Value value(rapidjson::kObjectType);
    // The base class fills in the values; the filter path names this source by its id, so
    // receivers need not know its place in the list.
    store_state(value, a, false);
    root.AddMemberRef(fields::value, value, a);
    device_base_.publish(channels::settings_channel, document, true);
}

// The description carries the clock's domain and GMID, so a change of either needs a new SDP while
// the stream itself goes on untouched. An exception from publish_sdp() reaches the caller here,
// unlike in start().
void session_source_base::PTP_changed() {
    if (state_code_ != 2) return;
    publish_sdp();
    publish_state();
}

namespace {

// Whether two destination texts name the same address and RTP port ("a.b.c.d" is
// "a.b.c.d:5004"); texts that do not read are compared as they are.
bool same_destination(const std::string& a, const std::string& b) {
    stream_destination read_a, read_b;
    if (!stream_destination::read(a, read_a) || !stream_destination::read(b, read_b)) return a == b;
    return read_a == read_b;
}

}  // namespace

// Compares destinations on the same interface port only; the same address on another port is no
// conflict. The pointer belongs to the device's table of sources, so use it under the device mutex
// and do not keep it.
const standard_session_source* session_source_base::destination_holder(unsigned port,
                                                                        const std::string& destination) const {
    // A switched-off source sends nothing and one refused for its destination sends
    // nothing either: neither holds the address and port.
    for (const auto& entry : device_base_.sources()) {
        const standard_session_source* other = entry.second.get();
        // Leaving out sources in state -104 keeps a refused source from blocking others. If A
        // streams to an address and B was refused for it, a third source is told that A is the
        // holder.
        if (!other || other == this || !other->enabled() || other->session_state() == -104) continue;
        if (same_destination(other->get_address(port), destination)) return other;
    }
    return nullptr;
}

// Runs the checks in a fixed order and lets the first failure decide state_code_: -105 for an
// empty destination, -104 for a held one, -102 for an empty channel map, then what the io and
// codec checks set. Just when all pass does it become 1, the value start() needs to go on.
void session_source_base::validate() {
    const int O = output_ports();
    const unsigned first = O == 2 ? 0 : unsigned(O);
    const unsigned last = O == 2 ? number_of_if_ports() : unsigned(O) + 1;
    for (unsigned p = first; p < last; ++p) {
        const std::string& destination = get_address(p);
        // Tested before the enabled check, so a switched-off source without a destination shows
        // -105 too.
        if (destination.empty()) {
            state_code_ = -105;
            return;
        }
        // A switched-off source holds no destination and claims none: it shows 1 whoever
        // sends there, before a restart and after it (switching it on is refused meanwhile).
        if (!enabled()) continue;
        if (const standard_session_source* holder = destination_holder(p, destination)) {
            RV_LOG_LIMITED(3, "source(%s): destination %s of port %u is held by source %u (%s)\n", name_.c_str(),
                           destination.c_str(), p, unsigned(holder->session_id()), holder->session_name().c_str());
            state_code_ = -104;
            return;
        }
    }
    if (channel_map().empty()) {
        state_code_ = -102;
        return;
    }
    if (!validate_map_vs_ios()) return;
    if (!validate_codec()) return;
    state_code_ = 1;
}

// Every mapped channel must be an existing input of the source's io whose state has _status equal
// to 1. With 8 inputs a map of 0, 1, 8 fails at 8. A failure sets -100; success leaves state_code_
// as it was, so that io_changed() can call this on a running source.
bool session_source_base::validate_map_vs_ios() {
    try {
        const Value& ios = device_base_.ios();
        if (!ios.IsArray()) return true;
        for (const auto& io : ios.GetArray()) {
            if (!io.IsObject()) continue;
            auto name = io.FindMember("name");
            if (name == io.MemberEnd() || !name->value.IsString() || io_ != name->value.GetString()) continue;
            auto ins = io.FindMember("ins");
            // Caught at the end of this method, so an io without an inputs array also ends in
            // -100.
            if (ins == io.MemberEnd() || !ins->value.IsArray()) throw std::runtime_error("io without inputs");
            const auto& inputs = ins->value.GetArray();
            for (int c : channel_map()) {
                // The test for a negative channel comes first; converted to unsigned, -1 would
                // turn into a huge index.
                bool ok = c >= 0 && unsigned(c) < inputs.Size();
                if (ok) {
                    const Value& input = inputs[unsigned(c)];
                    ok = false;
                    if (input.IsObject()) {
                        auto state = input.FindMember("state");
                        if (state != input.MemberEnd() && state->value.IsObject()) {
                            auto status = state->value.FindMember("_status");
                            ok = status != state->value.MemberEnd() && status->value.IsNumber() &&
                                 status->value.GetDouble() == 1;
                        }
                    }
                }
                if (!ok) {
                    state_code_ = -100;
                    return false;
                }
            }
        }
        return true;
    } catch (...) {
        state_code_ = -100;
        return false;
    }
}

// Reacts to changed inputs. A streaming source is stopped when its map or codec no longer holds,
// and restarted when just the codec differs from the one it was started with. A source without a
// stream is started once both checks pass, provided may_start allows it.
void session_source_base::io_changed(bool may_start) {
    if (state_code_ == 2) {
        // A failed check has already replaced the 2 in state_code_ by its error code. stop() then
        // removes the stream and leaves that code, which publish_state() below sends out.
        if (!validate_map_vs_ios() || !validate_codec()) {
            stop();
            // The source was stopped on purpose and not by a failed set-up, so no retry may stay
            // pending.
            setup_retry_.reset();
            update_advertisement();
            publish_sdp();
            publish_state();
        } else if (may_start && get_codec() != started_codec_) {
            restart(true);
        }
        return;
    }
    if (may_start && validate_map_vs_ios() && validate_codec()) start();
}

bool session_source_base::get_min_max_samples_per_packet(unsigned& min, unsigned& max) const {
    const std::string codec = get_codec();
    return source_samples_per_packet(get_codec_word_lenght(codec.c_str()), unsigned(channel_map().size()),
                                     get_frame_size(), ConvertSamplingRate2nFS(device_base_.get_sampling_rate()), min,
                                     max);
}

// Settles the SSRC first, because private_add_stream() copies it into each record, then adds the
// stream on one port or on both. Either all wanted ports have a stream afterwards or
// remove_stream() has been called for them.
bool session_source_base::add_stream() {
    const int O = output_ports();
    const unsigned port = O == 2 ? 0 : unsigned(O);
    // With two ports the description of port 0 speaks for both. The text without a session version
    // is used, so the comparison sees content alone.
    sdp::session_description_ptr sdp = sdp::session_description::parse(unversioned_sdp(port, true));
    // The same description keeps the SSRC across a restart; a changed one is a new stream.
    if (last_sdp_ && *sdp != *last_sdp_) ssrc_ = device_base_.generate_SSRC();
    last_sdp_ = sdp;
    bool ok;
    if (O == 2) {
        // Both calls are made before the results are combined, so a failure on port 0 still lets
        // port 1 log its own. One success out of two counts as failure.
        const bool first = private_add_stream(0);
        const bool second = private_add_stream(1);
        ok = first && second;
    } else {
        ok = private_add_stream(unsigned(O));
    }
    if (!ok) remove_stream();
    return ok;
}

bool session_source_base::remove_stream() {
    bool ok = true;
    // Goes through all ports and not just the configured ones, since output_ports() may have
    // changed since the streams were added.
    for (unsigned p = 0; p < number_of_if_ports(); ++p)
        if (!private_remove_stream(p)) ok = false;
    return ok;
}

// Fills the driver's record for one port, joins the group if the destination is multicast, and
// adds the stream. A return before the join leaves nothing to undo; after it, a refusal by the
// driver leaves the group again at the end.
bool session_source_base::private_add_stream(unsigned port) {
    if (port >= number_of_if_ports()) {
        RV_LOG(3, "invalid uiIfPortId = %u\n", port);
        return false;
    }
    // A port that still has a handle is refused, because a second stream would overwrite the
    // handle and the first could no longer be removed.
    if (stream_handles_[port] != 0) return false;

    TRTP_stream_info record;  // zeroed, version 402, 48 kHz
    const auto network = device_base_.network();
    record.vlan_tagged = network && network->is_802_1Q() ? 1 : 0;
    record.vlan_id = std::uint16_t(network ? network->get_vlan_id(port) : 0);
    record.if_port_id = port;
    // An unnamed source gets a name from its id, for example "source_7" for id 7.
    const std::string stream_name = name_.empty() ? "source_" + std::to_string(id_) : name_;
    set_stream_name(&record, stream_name.c_str());
    record.frame_size = device_base_.get_frame_size();
    unsigned delay = 0;
    if (device_base_.get_fixed_source_playout_delay(delay)) {
        record.playout_delay = delay;
        RV_LOG_LIMITED(6, "Source %s; Playout delay = %u\n", record.stream_name, delay);
    }

    const source_destination destination = read_source_destination(get_address(port));
    if (destination.address.empty()) {
        RV_LOG(3, "[%u] dest address is empty\n", port);
        return false;
    }
    std::uint32_t source_ip = 0;
    ConvertIP(local_address(port), source_ip);
    record.rtcp_src_ip = source_ip;
    record.src_ip = source_ip;
    record.dest_ip = destination.ip;

    unsigned char mac[6] = {};
    // start() has called destination_MACs_ready() before, so for a unicast address this finds a
    // stored answer or a table entry and does not wait for the network.
    if (!destination_MAC(port, destination.ip, mac)) {
        RV_LOG(3, "Source(%s) unable to retrieve destination MAC address for IP = %s\n", record.stream_name,
               destination.address.c_str());
        return false;
    }
    set_dest_MAC_addr(&record, mac);
    record.ttl = get_ttl();
    record.dscp = get_dscp();
    record.udp_src_port = destination.port;
    record.udp_dest_port = destination.port;
    const bool rtcp = device_base_.is_RTCP_enabled();
    // RTCP uses the port after the RTP one, so 5004 gives 5005; 0 stands for RTCP being off.
    record.rtcp_src_port = rtcp ? std::uint16_t(destination.port + 1) : 0;
    record.rtcp_dest_port = record.rtcp_src_port;
    record.payload_type = get_payload_type();
    set_SSRC(&record, ssrc_);
    record.rtp_timestamp_offset = rtp_timestamp_offset_;
    record.sampling_rate = device_base_.get_sampling_rate();

    const std::string codec = get_codec();
    if (!::set_codec(&record, codec.c_str())) {
        RV_LOG(3, "Codec %s invalid\n", codec.c_str());
        return false;
    }
    record.is_source = 1;
    record.session_id = id_;
    const auto& map = channel_map();
    record.channels = std::uint8_t(map.size());
    // The map counts from the first input of the source's io and the offset moves it to the
    // device's numbering. With a map of 2, 3 and an offset of 8, channels 0 and 1 are routed to 10
    // and 11.
    const std::int32_t offset = get_io_input_offset_map();
    for (std::size_t i = 0; i < map.size(); ++i)
        set_routing(&record, std::uint32_t(i), std::uint32_t(map[i] + offset));
    unsigned min = 0, max = 0;
    get_min_max_samples_per_packet(min, max);
    record.max_samples_per_packet = max;
    if (!is_valid(&record)) return false;

    if (destination.multicast) {
        // The group is joined before the stream is added and noted just after the join succeeded,
        // so an entry in joined_groups_ means a membership that has to be left.
        if (!tools::resolver::get<CIGMP>(port)->JoinMulticastGroup(destination.address)) return false;
        joined_groups_[port] = destination.address;
    }
    unsigned long handle = 0;
    device_base_.refresh_read_copies_if_told();
    const bool added = device_base_.add_RTPStream(record, handle);
    // 0 marks a port without a stream, so a refused add must not leave another value here.
    stream_handles_[port] = added ? handle : 0;
    if (added) return true;
    RV_LOG(3, "Port[%u] unable to add the RTP Source Stream %s\n", port, record.stream_name);
    if (!joined_groups_[port].empty()) {
        tools::resolver::get<CIGMP>(port)->LeaveMulticastGroup(joined_groups_[port]);
        joined_groups_[port].clear();
    }
    return false;
}

// Gives up the group and the stream of one port. A port with neither counts as success, so calling
// it repeatedly does no harm.
bool session_source_base::private_remove_stream(unsigned port) {
    if (port >= number_of_if_ports()) {
        RV_LOG(3, "invalid uiIfPortId = %u\n", port);
        return false;
    }
    if (!joined_groups_[port].empty()) {
        const std::string group = joined_groups_[port];
        // Cleared before the call: if leaving throws, the next removal does not leave the group a
        // second time. The handle is still set in that case, so the stream itself can be removed
        // then.
        joined_groups_[port].clear();
        tools::resolver::get<CIGMP>(port)->LeaveMulticastGroup(group);
    }
    if (stream_handles_[port] == 0) return true;
    device_base_.refresh_read_copies_if_told();
    // When the driver refuses, the handle is kept for another attempt. Until one succeeds,
    // private_add_stream() refuses this port.
    if (!device_base_.remove_RTPStream(stream_handles_[port])) return false;
    stream_handles_[port] = 0;
    return true;
}

bool session_source_base::destination_MAC(unsigned port, std::uint32_t ip, unsigned char* mac) const {
    if ((ip & 0xF0000000u) == 0xE0000000u) return VXAL_GetMACFromRemoteIP(ip, mac);  // the group's mapping, no I/O
    const MAC_answer& a = MAC_answers_[port];
    // An answer counts for the address it was asked for and no other. A negative one counts as
    // well: it returns false at once and leaves mac untouched.
    if (a.valid && a.ip == ip) {
        if (a.found) std::memcpy(mac, a.mac, sizeof a.mac);
        return a.found;
    }
    return VXAL_LookupARP(ip, mac);
}

// Returns true when the set-up can go on without waiting. Otherwise it has begun a lookup for each
// port that lacks an answer, and the caller must leave the source without a stream until
// MAC_lookup_answered() starts it again.
bool session_source_base::destination_MACs_ready() {
    const int O = output_ports();
    bool ready = true;
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        if (O != 2 && unsigned(O) != p) continue;
        const source_destination d = read_source_destination(get_address(p));
        if (d.address.empty() || d.multicast) continue;  // the stream set-up deals with these
        MAC_answer& a = MAC_answers_[p];
        // An answer of "not found" counts as ready too. The set-up then fails with -99, where
        // asking again would begin one lookup after another without end.
        if (a.valid && a.ip == d.ip) continue;
        // An entry already in the table saves the asynchronous lookup and is kept as this start's
        // answer.
        if (VXAL_LookupARP(d.ip, a.mac)) {
            a.valid = true;
            a.ip = d.ip;
            a.found = true;
            continue;
        }
        // The echo request and the polls of the table take up to about a second: on the
        // event loop, never under the device mutex.
        ready = false;
        // Each lookup gets a number of its own, so a late answer to an earlier lookup can be told
        // from the current one even for the same address. A stored ticket of 0 means no lookup is
        // pending.
        const std::uint64_t ticket = ++last_MAC_lookup_;
        MAC_lookups_[p] = MAC_lookup{ticket, d.ip};
        RV_LOG(6, "source(%s): looking up the MAC address of %s\n", name_.c_str(), d.address.c_str());
        // The handler holds weak references, so a pending lookup keeps neither the device nor the
        // source alive. The raw pointer is used just after both locks succeed. The device is
        // locked first and hence released last, so a source that ends with this handler still
        // finds its device.
        auto device_alive = device_base_.weak_from_this();
        auto self = weak_from_this();
        session_source_base* source = this;
        VXAL_GetMACFromRemoteIP_async(*device_base_.io_service(), d.ip,
                                      [device_alive, self, source, p, ticket](bool found, const unsigned char* mac) {
                                          const auto device_held = device_alive.lock();
                                          const auto source_held = self.lock();
                                          if (!device_held || !source_held) return;  // gone meanwhile
                                          source->MAC_lookup_answered(p, ticket, found, mac);
                                      });
    }
    return ready;
}

// Runs when a lookup ends, stores the answer for the port and starts the source once no other
// lookup is pending.
void session_source_base::MAC_lookup_answered(unsigned port, std::uint64_t ticket, bool found,
                                              const unsigned char* mac) {
    try {
        lock_guard lock(device_base_.device_mutex());
        // Stopped or started again since the lookup began: its answer is for nobody.
        if (port >= MAC_lookups_.size() || MAC_lookups_[port].ticket != ticket) return;
        const std::uint32_t ip = MAC_lookups_[port].ip;
        // The ticket is used up here, so the loop over the lookups below sees just those of other
        // ports.
        MAC_lookups_[port] = MAC_lookup{};
        const auto& table = device_base_.sources();
        // The source may have been removed from the device, or replaced by another with the same
        // id, while something still held it. Starting it then would create a stream that the
        // device's table does not know.
        auto it = table.find(id_);
        if (it == table.end() || it->second.get() != static_cast<standard_session_source*>(this)) return;
        MAC_answer& a = MAC_answers_[port];
        a.valid = true;
        a.ip = ip;
        a.found = found;
        // mac is read just for a positive answer; for a negative one the stored bytes have no
        // meaning.
        if (found) std::memcpy(a.mac, mac, sizeof a.mac);
        // With two unicast ports the first answer stops here and waits in MAC_answers_. The second
        // one finds no ticket left and starts the source with both.
        for (const auto& l : MAC_lookups_)
            if (l.ticket != 0) return;  // the other port's answer starts it
        // Validates and reads the destinations again: a destination changed meanwhile
        // (without a restart) does not take this answer and is looked up anew.
        start();
    } catch (const std::exception& e) {
        RV_LOG(3, "source %u: start after the MAC address lookup failed: %s\n", unsigned(id_), e.what());
    } catch (...) {
        RV_LOG(3, "source %u: start after the MAC address lookup failed\n", unsigned(id_));
    }
}

// Collects what the SDP is made from, apart from the per-port values that the callers append.
// unversioned_sdp() reuses a text as long as these values are equal, so whatever influences the
// text has to be among them, or an outdated description would be served.
source_sdp_values session_source_base::sdp_values() const {
    source_sdp_values v;
    v.id = id_;
    v.name = name_;
    v.output_ports = output_ports();
    v.streaming = state_code_ == 2;
    v.codec = get_codec();
    v.payload_type = get_payload_type();
    v.ttl = get_ttl();
    // A "ttl" member of the device's own state object overrides every source's TTL.
    const Value& state = device_base_.state_object();
    if (state.IsObject()) {
        auto ttl = state.FindMember("ttl");
        if (ttl != state.MemberEnd()) v.ttl = ttl->value.IsInt() ? unsigned(ttl->value.GetInt()) : 0;
    }
    v.traceable = get_refclk_ptp_traceable();
    v.channels = channel_map().size();
    v.rtp_timestamp_offset = rtp_timestamp_offset_;
    v.sampling_rate = device_base_.get_sampling_rate();
    v.frame_size = get_frame_size();
    get_min_max_samples_per_packet(v.min_samples, v.max_samples);
    // Without a network the clock fields keep their initial values.
    if (const auto network = device_base_.network()) {
        v.clock_domain = network->PTP_clock_domain();
        v.PTP_domain = network->PTP_domain();
        v.PTP_GMID = network->PTP_GMID();
    }
    v.midi_pre = get_midi_pre_attribute();
    v.ASIO_clock = get_ASIO_clock_attribute();
    return v;
}

namespace {

// The clock in milliseconds, never below a version given before in this process: a
// description made again (a source re-created) is never older than one a receiver holds,
// and the lead a burst of changes takes over the clock is gone long before a restart ends.
std::uint64_t next_session_version() {
    static std::atomic<std::uint64_t> last{0};
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::uint64_t clock = now.count() > 0 ? std::uint64_t(now.count()) : 0;
    std::uint64_t previous = last.load();
    std::uint64_t next = 0;
    // If another thread stored a version in between, the exchange fails and loads that value into
    // previous, so the next round counts on from it and no two callers get the same number.
    do {
        next = std::max(previous + 1, clock);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

}  // namespace

// Adds the session version to the description. The version moves on just when the text differs
// from the one last returned for this port, so asking again does not look like a change to a
// receiver.
std::string session_source_base::get_sdp(unsigned port, bool force) const {
    lock_guard lock(device_base_.device_mutex());
    const std::string text = unversioned_sdp(port, force);
    // An empty text means there is nothing to describe on this port, and it uses up no version.
    if (text.empty()) return text;
    if (described_.size() <= port) {
        described_.resize(port + 1);
        session_versions_.resize(port + 1, 0);
    }
    // A new entry holds an empty text, so the first description of a port gets its version here as
    // well.
    if (described_[port] != text) {
        session_versions_[port] = next_session_version();
        described_[port] = text;
    }
    return with_session_version(text, session_versions_[port]);
}

// Makes the description of one port, or returns the stored one if nothing it depends on has
// changed. It writes to made_ although it is const, so the device mutex must be held; get_sdp(),
// configure() and start() do so. The text is empty for a port the source does not send on.
std::string session_source_base::unversioned_sdp(unsigned port, bool force) const {
    const int O = output_ports();
    if ((O != 2 && unsigned(O) != port) || port >= number_of_if_ports()) return std::string();
    source_sdp_values v = sdp_values();
    const auto network = device_base_.network();
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        source_sdp_values::port_values pv;
        pv.destination = get_address(p);
        // Only the ports this text describes need their server's address.
        if (p == port || (O == 2 && !pv.destination.empty())) pv.local_address = local_address(p);
        if (O == 2 && network) pv.if_name = network->if_name(p);
        v.ports.push_back(std::move(pv));
    }
    // Each port has two slots, one for each value of force: port 1 uses slot 2, or 3 when forced.
    // The two texts thus do not displace each other.
    const std::size_t slot = std::size_t(port) * 2 + (force ? 1 : 0);
    if (made_.size() <= slot) made_.resize(slot + 1);
    made_description& made = made_[slot];
    if (made.valid && made.values == v) return made.text;
    made.valid = false;  // stays so when the making throws
    made.text = make_source_sdp(port, force, v);
    // The values are moved into the cache after the text is made, since make_source_sdp() still
    // reads them.
    made.values = std::move(v);
    made.valid = true;
    return made.text;
}

// Adds the media part for one port to a description that the caller owns. The local address is
// asked for just when this port has a destination, because the request can throw.
void session_source_base::helper_add_media_description(unsigned port, sdp::session_description& sdp) const {
    source_sdp_values v = sdp_values();
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        source_sdp_values::port_values pv;
        pv.destination = get_address(p);
        if (p == port && !pv.destination.empty()) pv.local_address = local_address(p);
        if (const auto network = device_base_.network()) pv.if_name = network->if_name(p);
        v.ports.push_back(std::move(pv));
    }
    add_source_media_description(port, v, sdp);
}

std::shared_ptr<sdp::connection> session_source_base::helper_make_connection_attribute(unsigned port) const {
    source_sdp_values v = sdp_values();
    // Entries are added for all ports in order, so that the index is the port number. Both other
    // fields stay empty, which avoids asking the servers for their addresses.
    for (unsigned p = 0; p < number_of_if_ports(); ++p) v.ports.push_back({get_address(p), "", ""});
    return make_source_connection(port, v);
}

std::shared_ptr<sdp::source_filter_attribute> session_source_base::helper_make_source_filter_attribute(
    unsigned port) const {
    source_sdp_values v = sdp_values();
    for (unsigned p = 0; p < number_of_if_ports(); ++p) {
        v.ports.push_back({get_address(p), "", ""});
        // The filter pairs the destination with this device's own address as the source, so the
        // requested port needs its local address and the others do without.
        if (p == port && !v.ports[p].destination.empty()) v.ports[p].local_address = local_address(p);
    }
    return make_source_filter(port, v);
}

}  // namespace device
