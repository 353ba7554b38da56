/*
 * Runs the device's start and stop, its periodic tick and its sessions, and hands its state to
 * clients and bridges. The start makes the bridges, starts them and only then the timers; the stop
 * ends the timers before it lets the bridges go, and the sessions end last. The device mutex
 * guards the session tables and ios_, and is recursive, as functions that hold it call others that
 * take it. The mutexes of the bridge list and of the state copy are taken inside it, never the
 * other way round. Reads can be answered from a kept copy of the state while the mutex's change
 * counter still matches it.
 */
#include "Ravenna/device/device_base.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_helpers.h"
#include "Ravenna/device/device_layer_sessions.h"
#include "Ravenna/device/session_sink_base.h"
#include "Ravenna/device/session_source_base.h"
#include "device/fields.h"
#include "httprtsp/server.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/resolver.h"
#include "zeroconf/client.h"

namespace device {

namespace {

constexpr int state_allocator_id = 0x4000001;
constexpr int ios_allocator_id = 0x101010;
constexpr int detached_bridges_allocator_id = 0x500000C;
constexpr const char* PTP_group_address = "224.0.1.129";

// Calls f on every session of one kind, in id order. Tolerates a session leaving the table
// during its call and allocates nothing. A session that throws is logged; the rest go on.
template <class Kind, class Table, class F>
void for_each_session(const Table& table, const char* what, F f) {
    for (auto it = table.begin(); it != table.end();) {
        const std::uint32_t id = it->first;
        auto held = it->second;  // alive for the call, even if it leaves the table
        // An entry of another kind is passed over without a message.
        if (auto* s = dynamic_cast<Kind*>(held.get())) {
            try {
                f(*s);
            } catch (const std::exception& e) {
                RV_LOG(3, "%s of session %u failed: %s\n", what, unsigned(id), e.what());
            } catch (...) {
                RV_LOG(3, "%s of session %u failed\n", what, unsigned(id));
            }
        }
        // Looked up afresh by id, because f may have erased the entry and made the iterator
        // invalid. With ids 1, 2 and 5, if 2 goes during its own call, the loop continues at 5.
        it = table.upper_bound(id);
    }
}

}  // namespace

// Pauses nest: publish_all() does nothing while the counter is above 0, and the end of the last
// pause sends the whole state once.
device_base::publication_pause::publication_pause(device_base& d) : d_(d) { ++d_.publish_suspend_counter_; }

device_base::publication_pause::~publication_pause() {
    if (--d_.publish_suspend_counter_ != 0) return;
    // An exception that left a destructor would end the program, so a failed publication is only
    // logged.
    try {
        d_.publish_all();
    } catch (const std::exception& e) {
        RV_LOG(3, "publication of the whole state failed: %s\n", e.what());
    } catch (...) {
        RV_LOG(3, "publication of the whole state failed\n");
    }
}

device_base::device_base(std::string configuration_path, std::string device_id,
                         std::shared_ptr<cometd::handler> handler, std::shared_ptr<boost::asio::io_service> io_service,
                         std::shared_ptr<httprtsp::file_request_handler> web_handler,
                         std::shared_ptr<standard_network> network, std::string SDP_directory)
    : standard_device(std::move(handler), std::move(io_service), std::move(web_handler), std::move(network)),
      configuration_path_(std::move(configuration_path)),
      SDP_directory_(std::move(SDP_directory)),
      device_id_(device_id.empty() ? std::string("0") : std::move(device_id)) {
    // Lets file names be appended directly: "sdp" becomes "sdp/". An empty directory stays empty,
    // since a lone "/" would mean the root.
    if (!SDP_directory_.empty() && SDP_directory_.back() != '/') SDP_directory_ += '/';
    // Must come before the timers, whose construction dereferences the pointer.
    if (!io_service_) throw std::invalid_argument("device_base: no event loop for the device timer");
    // Made here but not started: the ticks begin in init_start().
    timer_ = std::make_unique<boost_helper::deadline_timer>(*io_service_, tools::limits::device_timer_period.count(),
                                                            "device_base", true);
    save_retry_timer_ = std::make_unique<boost_helper::deadline_timer>(
        *io_service_, tools::limits::configuration_save_retry_period.count(), "configuration save", true);
}

device_base::~device_base() {
    // The ticks call into this object: they must be over before any member goes.
    timer_->stop();
    save_retry_timer_->stop();
}

void device_base::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                 std::shared_ptr<const httprtsp::request> request) {
    standard_device::handle_request(std::move(connection), std::move(request));
}

void device_base::init_data() {
    // Needs the device to be owned by a shared_ptr already, so this cannot move into the
    // constructor. The network gets a weak reference, which does not keep the device alive.
    std::weak_ptr<device> self = shared_from_this();
    if (network_) network_->init(self);
    update_ios(false);
    if (!nmos_) return;
    std::shared_ptr<bridge_interface> bridge = bridge_interface_factory::create("NMOS", *this);
    // No function registered under the name, or one that made nothing: the device runs without
    // this bridge.
    if (!bridge) return;
    // Changing the list takes both mutexes, the device's first. Holding either one is therefore
    // enough to read it: store_state() relies on the device mutex, bridges() on the list's own.
    boost::lock_guard lock(mutex_);
    std::lock_guard<std::mutex> list(bridge_list_mutex_);
    bridges_.push_back(std::move(bridge));
}

void device_base::init_start() {
    standard_device::init_start();
    // Built once, before any bridge starts; all of them receive the same document.
    const std::shared_ptr<const Document> state = get_state();
    for (auto& bridge : bridges()) {
        // Each bridge has its own try block: one that fails to start misses its first publication,
        // and the next is still started.
        try {
            bridge->init_start();
            bridge->publish(channels::settings_channel, state);
        } catch (const std::exception& e) {
            RV_LOG(3, "bridge start failed: %s\n", e.what());
        }
    }
    // Started last, so that no tick runs before the bridges have been started.
    timer_->start([this] { timer_callback(); });
    // Its tick does nothing while no failed save is pending. Not the device tick: that one
    // holds the device mutex, which a save must not hold while it writes.
    save_retry_timer_->start([this] { retry_save(); }, save_retry_period_.count());
}

void device_base::destroy_stop() {
    {
        // From here on a change from outside is refused (nothing of it applied): a bridge's
        // request still being answered while its bridge goes would otherwise be saved
        // without that bridge's part.
        boost::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Called without the device mutex, which a tick already running needs to reach its end.
    timer_->stop();
    save_retry_timer_->stop();
    std::vector<std::shared_ptr<bridge_interface>> released;
    {
        boost::lock_guard lock(mutex_);
        // The bridges' saved parts as they leave: a save that still comes (a change applied
        // before the stop and saved after, a rate change from the driver) writes them as
        // they were instead of dropping them from the file.
        auto parts = std::make_unique<Document>(detached_bridges_allocator_id);
        parts->SetObject();
        for (auto& bridge : bridges_) {
            // A bridge that fails here does not keep the parts of the others from being stored.
            try {
                bridge->store_state(*parts, parts->GetAllocator());
            } catch (const std::exception& e) {
                RV_LOG(3, "bridge's saved part not kept at the stop: %s\n", e.what());
            }
        }
        // When the list is already empty, as on a second call, the parts kept earlier stay instead
        // of being replaced by an empty object.
        if (!bridges_.empty()) detached_bridges_ = std::move(parts);
        std::lock_guard<std::mutex> list(bridge_list_mutex_);
        // Empties the member under both mutexes, while the local list keeps the bridges alive
        // until the hold is over.
        released.swap(bridges_);
    }
    // Outside the device mutex: a bridge may wait for its own threads, which may be
    // waiting for the device.
    for (auto& bridge : released) bridge.reset();
    // A publication on another thread may still be walking its own copy of the list, so a bridge
    // can live a little longer than this.
    released.clear();
    standard_device::destroy_stop();
}

void device_base::destroy_data() {
    {
        boost::lock_guard lock(mutex_);
        // Sessions end here, while the device and its hooks are whole: one that outlives
        // the device (held elsewhere) touches nothing of it in its destructor.
        for_each_session<session_sink_base>(sinks_, "stop", [](session_sink_base& s) { s.stop(false); });
        for_each_session<session_source_base>(sources_, "stop",
                                              [](session_source_base& s) { s.remove_stream(); });
    }
    try {
        boost::lock_guard lock(mutex_);
        // The name is set only after a successful join, so a group that was never joined is not
        // left here.
        if (!PTP_group_.empty()) tools::resolver::get<CIGMP>(0)->LeaveMulticastGroup(PTP_group_);
        PTP_group_.clear();
    } catch (...) {
        // Shut-down goes on whatever the membership object says.
    }
    standard_device::destroy_data();
}

void device_base::publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                          bool to_sender) {
    // Whoever hears of a change reads no answer from before it.
    mutex_.changed();
    // Bridges see every publication, suspended or not. A publication may run on any thread
    // while shut-down releases the list: it walks a copy.
    for (auto& bridge : bridges()) bridge->publish(channel, document);
    // The bridges have had the document by now. This base class version goes to the CometD
    // clients, and bridge_publish() calls it directly to leave the bridges out.
    standard_device_base::publish(channel, document, to_sender);
}

void device_base::publish_all() {
    // What is skipped here is made good by the last publication_pause, which calls this function
    // again.
    if (publish_suspend_counter_ != 0) return;
    publish(channels::settings_channel, get_state(), true);
}

void device_base::store_state(Value& state, Allocator& allocator) const {
    boost::lock_guard lock(mutex_);
    standard_device::store_state(state, allocator);
    device_specific_save_configuration(state, allocator, true);
    // Uses the bridges' get_state(), not their store_state(): this document describes the running
    // device, so their runtime state belongs in it. The device mutex held above is enough to walk
    // the list.
    for (auto& bridge : bridges_) bridge->get_state(state, allocator);
}

// Gives {"path": "$", "value": {...}} with the whole state as the value. Everything is allocated
// from the document's own allocator, so a reader needs only the document, not the device mutex.
std::shared_ptr<Document> device_base::get_state() const {
    auto document = std::make_shared<Document>(state_allocator_id);
    Allocator& a = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    root.AddMemberRef(fields::path, "$", a);
    Value value(rapidjson::kObjectType);
    store_state(value, a);
    root.AddMemberRef(fields::value, value, a);
    return document;
}

// Both read_state() and refresh_read_copies() get the state through here, so a fresh answer and a
// kept copy have the same content.
void device_base::get_filtered_state(std::shared_ptr<const Document>& out) const { out = get_state(); }

// Answers from the kept copy when it is current, without waiting for the device mutex; otherwise
// it takes the mutex and builds the state itself.
void device_base::read_state(std::shared_ptr<const Document>& out) const {
    std::shared_ptr<const Document> copy;
    const bool taken = mutex_.lock_unless([&] {
        std::lock_guard<std::mutex> copies(copies_mutex_);
        // The copy counts only while the change counter stands where it stood when the copy was
        // made: one kept at 41 is not used once the counter is at 42.
        if (state_copy_ && state_copy_changes_ == mutex_.changes()) copy = state_copy_;
        return copy != nullptr;
    });
    if (!taken) {
        out = std::move(copy);
        return;
    }
    // lock_unless() returned with the mutex held; adopting it releases it on each way out, a throw
    // included.
    boost::unique_lock<device_mutex_type> lock(mutex_, boost::adopt_lock);
    mutex_.read_only();
    check_state_loaded();
    std::shared_ptr<const Document> state;
    get_filtered_state(state);
    // Inside a nested hold the caller may be halfway through a change, and such a state must not
    // be kept to answer other readers.
    if (state && mutex_.outermost()) {
        std::lock_guard<std::mutex> copies(copies_mutex_);
        state_copy_ = state;
        state_copy_changes_ = mutex_.changes();
    }
    out = std::move(state);
}

// Makes a copy ahead of a long hold of the device mutex, so that reads arriving meanwhile need not
// wait for it.
void device_base::refresh_read_copies() {
    standard_device::refresh_read_copies();
    // The caller holds the device mutex.
    if (!mutex_.may_copy() || awaiting_load_) return;
    // Taken before the state is built and stored with it: a change counted during the building
    // makes the copy outdated at once instead of passing as current.
    const std::uint64_t now = mutex_.changes();
    {
        // Released again before the state is built, since a reader needs this mutex to check the
        // copy.
        std::lock_guard<std::mutex> copies(copies_mutex_);
        if (state_copy_ && state_copy_changes_ == now) return;
    }
    try {
        std::shared_ptr<const Document> state;
        get_filtered_state(state);
        {
            std::lock_guard<std::mutex> copies(copies_mutex_);
            state_copy_ = std::move(state);
            state_copy_changes_ = now;
        }
        // Readers that already wait for the mutex can look again and take the new copy.
        mutex_.wake_readers();
    } catch (const std::exception& e) {
        // The earlier copy stays, but its counter value no longer matches, so the reads pass it
        // over and wait for the mutex.
        RV_LOG(3, "no copy of the state for the reads: %s\n", e.what());
    }
}

bool device_base::default_configuration() {
    boost::lock_guard lock(mutex_);
    return true;
}

void device_base::restart_sources(bool flag) {
    boost::lock_guard lock(mutex_);
    for_each_session<device_layer_source>(sources_, "restart", [flag](device_layer_source& s) { s.restart(flag); });
}

void device_base::restart_sinks(bool flag) {
    boost::lock_guard lock(mutex_);
    // Declared after the lock, so it is destroyed first: its end still runs under the device
    // mutex, after the last sink was restarted.
    session_sink_base::recheck_later once_restarted(*this);
    for_each_session<device_layer_sink>(sinks_, "restart", [flag](device_layer_sink& s) { s.restart(flag); });
}

std::shared_ptr<standard_session_sink> device_base::create_session_sink(std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    // The session carries the granted id, whatever was asked for; 0 means that none could be
    // given. The new sink is only returned, not entered in sinks_.
    const std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    return std::make_shared<session_sink_base>(*this, granted);
}

std::shared_ptr<standard_session_source> device_base::create_session_source(bool auto_unicast, std::uint32_t id) {
    boost::lock_guard lock(mutex_);
    const std::uint32_t granted = get_valid_id(id);
    if (granted == 0) return nullptr;
    auto source = std::make_shared<session_source_base>(*this, granted, auto_unicast);
    // Called once make_shared() is done, so the source already has an owner during its init().
    source->init();
    return source;
}

void device_base::on_PTP_changed() {
    boost::lock_guard lock(mutex_);
    // Spans both loops, so its end comes after the sources and the sinks have all been checked.
    session_sink_base::recheck_later once_checked(*this);
    for_each_session<device_layer_source>(sources_, "PTP check", [](device_layer_source& s) { s.PTP_changed(); });
    for_each_session<device_layer_sink>(sinks_, "PTP check", [](device_layer_sink& s) { s.PTP_changed(); });
}

void device_base::on_network_changed() {
    boost::lock_guard lock(mutex_);
    for_each_session<standard_session_sink>(sinks_, "network change",
                                            [](standard_session_sink& s) { s.reset_resolution_backoff(); });
}

void device_base::open_sink_start_window(std::chrono::milliseconds bound) {
    boost::lock_guard lock(mutex_);
    // Each call replaces the earlier end, so it can also shorten the window, and a bound of 0
    // closes it. The steady clock keeps a change of the system time from moving it.
    sink_start_window_end_ = std::chrono::steady_clock::now() + bound;
}

bool device_base::sink_start_window_open() const {
    boost::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() < sink_start_window_end_;
}

void device_base::start_sources_and_sinks() {
    boost::lock_guard lock(mutex_);
    // As in restart_sinks(), it ends under the device mutex, here after the sources too have been
    // started.
    session_sink_base::recheck_later once_started(*this);
    for_each_session<standard_session_sink>(sinks_, "start", [](standard_session_sink& s) { s.start(); });
    for_each_session<standard_session_source>(sources_, "start", [](standard_session_source& s) { s.start(); });
}

void device_base::stop_sources_and_sinks(bool republish_sdp) {
    {
        boost::lock_guard lock(mutex_);
        // Every session starts again after this: what a sink plays stays its own meanwhile.
        session_sink_base::bulk_stop all_stopped;
        for_each_session<standard_session_sink>(sinks_, "stop", [](standard_session_sink& s) { s.stop(); });
        for_each_session<standard_session_source>(sources_, "stop", [](standard_session_source& s) { s.stop(); });
    }
    // The announcements run outside this function's own hold of the device mutex.
    if (republish_sdp) publish_sdps();
}

// Moves both timers to another loop. It only makes them anew, so it has to be called before
// init_start(), which starts them; called later, it would leave the ticks stopped.
void device_base::run_ticks_on(std::shared_ptr<boost::asio::io_service> loop) {
    if (!loop) return;
    timer_->stop();
    save_retry_timer_->stop();
    timer_ = std::make_unique<boost_helper::deadline_timer>(*loop, tools::limits::device_timer_period.count(),
                                                            "device_base", true);
    save_retry_timer_ = std::make_unique<boost_helper::deadline_timer>(
        *loop, tools::limits::configuration_save_retry_period.count(), "configuration save", true);
    // Keeps the loop alive for the timers, which were given only a reference to it.
    tick_loop_ = std::move(loop);
}

std::vector<unsigned long> device_base::sink_stream_handles() const {
    boost::lock_guard lock(mutex_);
    std::vector<unsigned long> handles;
    for (const auto& entry : sinks_)
        if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
            for (std::uint64_t h : s->stream_handles())
                if (h != 0) handles.push_back((unsigned long)h);
    return handles;
}

void device_base::timer_callback() {
    // Its destructor calls after_tick() however the tick ends. Being declared before the lock, it
    // is destroyed after it, so after_tick() runs once the tick has released the device mutex.
    struct tick_end {
        device_base& d;
        ~tick_end() {
            try {
                d.after_tick();
            } catch (const std::exception& e) {
                RV_LOG(3, "device tick end: %s\n", e.what());
            }
        }
    } end{*this};
    try {
        // Also runs without the tick's hold of the device mutex. A failure is logged and the rest
        // of the tick still takes place.
        before_tick();
    } catch (const std::exception& e) {
        RV_LOG(3, "device tick: %s\n", e.what());
    }
    boost::lock_guard lock(mutex_);
    std::vector<unsigned long> unclaimed;
    try {
        // Their removal and a due retry ask the driver under this hold: the reads answer
        // meanwhile from a copy of the device as it was before the tick.
        unclaimed = take_unclaimed_streams();
        // Building a copy of the whole state is work, so it is done only when the tick is about to
        // ask the driver for something; an ordinary tick skips it.
        if (!unclaimed.empty() || setup_retry_due(setup_retry::clock::now())) refresh_read_copies();
    } catch (const std::exception& e) {
        RV_LOG(3, "device tick: %s\n", e.what());
    }
    if (network_) {
        // A failed poll does not keep the steps below from running.
        try {
            network_->on_timer();
        } catch (const std::exception& e) {
            RV_LOG(3, "PTP poll failed: %s\n", e.what());
        }
    }
    RTPStream_status_update();
    try {
        remove_unclaimed_streams(unclaimed);
        retry_failed_setups();
        session_sink_base::end_waits(*this);
    } catch (const std::exception& e) {
        RV_LOG(3, "stream set-up retry failed: %s\n", e.what());
    }
}

// True as soon as one session is due. While the driver does not answer it is false, like the early
// return in retry_failed_setups(), so the tick makes no copy for a retry that would not take
// place.
bool device_base::setup_retry_due(setup_retry::clock::time_point now) const {
    boost::lock_guard lock(mutex_);
    if (!driver_answers()) return false;
    for (const auto& entry : sinks_)
        if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
            if (s->setup_retry_due(now)) return true;
    for (const auto& entry : sources_)
        if (auto s = std::dynamic_pointer_cast<session_source_base>(entry.second))
            if (s->setup_retry_due(now)) return true;
    return false;
}

void device_base::retry_failed_setups() {
    boost::lock_guard lock(mutex_);
    if (!driver_answers()) return;
    // One point in time for both lists: a source that falls due while the sinks are being set up
    // waits for a later tick.
    const auto now = setup_retry::clock::now();
    // Copies: a start publishes, and a publication's handler may reach the tables.
    std::vector<std::shared_ptr<session_sink_base>> sinks;
    // Only the sinks that are due are collected; the shared pointers keep them alive even if a
    // start removes one from the table.
    for (const auto& entry : sinks_)
        if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
            if (s->setup_retry_due(now)) sinks.push_back(std::move(s));
    for (auto& s : sinks) {
        RV_LOG(5, "sink %u: setting its stream up again\n", unsigned(s->session_id()));
        s->start();
        if (s->session_state() == session_sink_base::error_stream_setup) return;  // the driver takes none now
    }
    // Reached only when no sink has failed again; otherwise the sources wait for a later tick as
    // well.
    std::vector<std::shared_ptr<session_source_base>> sources;
    for (const auto& entry : sources_)
        if (auto s = std::dynamic_pointer_cast<session_source_base>(entry.second))
            if (s->setup_retry_due(now)) sources.push_back(std::move(s));
    for (auto& s : sources) {
        RV_LOG(5, "source %u: setting its stream up again\n", unsigned(s->session_id()));
        s->start();
        if (s->session_state() == -99) return;
    }
}

// Removes those of the given driver streams that no session holds.
void device_base::remove_unclaimed_streams(const std::vector<unsigned long>& unclaimed) {
    boost::lock_guard lock(mutex_);
    if (unclaimed.empty()) return;
    // Collected now, not when the list was taken, so a handle that a session holds by this time is
    // spared.
    std::set<unsigned long> held;
    for (const auto& entry : sources_)
        if (auto s = std::dynamic_pointer_cast<session_source_base>(entry.second))
            held.insert(s->stream_handles().begin(), s->stream_handles().end());
    for (const auto& entry : sinks_)
        if (auto s = std::dynamic_pointer_cast<session_sink_base>(entry.second))
            for (std::uint64_t h : s->stream_handles()) held.insert((unsigned long)h);
    for (unsigned long handle : unclaimed) {
        // Handle 0 stands for no stream, as in sink_stream_handles().
        if (handle == 0 || held.count(handle) != 0) continue;
        const bool removed = remove_RTPStream(handle);
        RV_LOG(removed ? 5 : 4, "the driver's stream %#lx belongs to no session: %s\n", handle,
               removed ? "removed" : "its removal failed");
    }
}

void device_base::RTPStream_status_update() {
    boost::lock_guard lock(mutex_);
    for_each_session<device_layer_sink>(sinks_, "status update",
                                        [](device_layer_sink& s) { s.RTPStream_status_update(); });
}

void device_base::update_ios(bool publish_it) {
    boost::lock_guard lock(mutex_);
    // Built apart and moved into ios_ at the end, so an exception on the way leaves the present
    // ios_ as it was.
    Document fresh(ios_allocator_id);
    fresh.SetArray();
    Allocator& a = fresh.GetAllocator();
    fill_ios_ins_and_outs(fresh, a);
    apply_io_names(fresh);

    // 44100 and 48000 times 1, 2, 4 ... 256, in that order.
    unsigned rates[18];
    // The factor takes nine values (1 to 256 by doubling) and there are two bases, so at most 18
    // rates are stored, just what the array holds. Factor 2, for example, offers 88200 and 96000.
    unsigned count = 0;
    for (unsigned m = 1; m <= 256; m *= 2)
        for (unsigned base : {44100u, 48000u})
            if (is_sampling_rate_supported(base * m)) rates[count++] = base * m;

    const unsigned current = get_sampling_rate();
    if (fresh.IsArray()) {
        for (auto& element : fresh.GetArray()) {
            rapidjson::ValueRef io(element);
            // The call form with an allocator creates missing members. It has to happen here,
            // before the freeze: set_sample_rate() can afterwards only overwrite the number.
            io("configuration", a)("sampleRate", a).get().SetUint(current);
            rapidjson::ValueRef list = io("capabilities", a)("sampleRate", a);
            list->SetArray();
            for (unsigned i = 0; i < count; ++i) list->PushBack(rates[i], a);
            io("configured", a).get().SetBool(true);
        }
    }
    ios_ = std::move(fresh);
    // Frozen: renames and rate changes rewrite it in place from now on.
    ios_.GetAllocator().m_bAllocationProhibited = true;

    // With publish_it false, or while loading, the new list is only stored.
    if (!publish_it || loading_) return;
    // A document of its own: ios_ may no longer allocate and is later rewritten in place, while a
    // receiver may still hold what was published.
    auto document = std::make_shared<Document>(-1);
    Allocator& pa = document->GetAllocator();
    document->SetObject();
    rapidjson::ValueRef root(*document);
    root.AddMemberRef(fields::path, "$", pa);
    // Gives {"path": "$", "value": {"ios": [...]}}, with the list as a deep copy in the new
    // document's allocator.
    rapidjson::ValueRef{root}(fields::value, pa)(fields::ios, pa).CopyFrom(ios_, pa);
    publish(channels::settings_channel, document, true);
}

void device_base::apply_io_names(Value& ios) const {
    if (!ios.IsArray()) return;
    for (auto& io : ios.GetArray()) {
        if (!io.IsObject()) continue;
        auto id = io.FindMember(fields::id);
        // Stored names are found by the io's id, so an element without a string id keeps the names
        // it has.
        if (id == io.MemberEnd() || !id->value.IsString()) continue;
        const std::string io_id(id->value.GetString(), id->value.GetStringLength());
        for (const bool ins : {true, false}) {
            auto list = io.FindMember(ins ? fields::ins : fields::outs);
            if (list == io.MemberEnd() || !list->value.IsArray()) continue;
            // The keys are sorted by io, direction and index, so the names of one list lie next to
            // each other. The search starts at index 0 and ends at the first key of another io or
            // direction.
            for (auto named = io_names_.lower_bound(io_channel_key{io_id, ins, 0});
                 named != io_names_.end() && named->first.io == io_id && named->first.ins == ins; ++named) {
                // Indexes ascend, so the first one past the end finishes the list: with 8
                // channels, a name stored for index 8 or above is not applied, but stays in
                // io_names_.
                if (named->first.index >= list->value.Size()) break;
                Value& channel = list->value[named->first.index];
                // Only a name that is already there as a string is replaced; no member is added.
                auto name = channel.IsObject() ? channel.FindMember(fields::name) : channel.MemberEnd();
                if (channel.IsObject() && name != channel.MemberEnd() && name->value.IsString())
                    rapidjson::ValueRef(name->value).UpdateString(named->second);
            }
        }
    }
}

std::vector<unsigned> device_base::supported_sample_rates() const {
    boost::lock_guard lock(mutex_);
    std::vector<unsigned> rates;
    // The first io stands for all, since update_ios() writes the same rates into each. If a level
    // of the path is missing or of another type, the result is an empty list.
    if (!ios_.IsArray() || ios_.Empty() || !ios_[0].IsObject()) return rates;
    auto capabilities = ios_[0].FindMember("capabilities");
    if (capabilities == ios_[0].MemberEnd() || !capabilities->value.IsObject()) return rates;
    auto list = capabilities->value.FindMember("sampleRate");
    if (list == capabilities->value.MemberEnd() || !list->value.IsArray()) return rates;
    for (const Value& r : list->value.GetArray())
        if (r.IsUint()) rates.push_back(r.GetUint());
    return rates;
}

bool device_base::set_sample_rate(unsigned rate) {
    boost::lock_guard lock(mutex_);
    RV_LOG(6, "Set sample rate to %u\n", rate);
    // Without ios no session is stopped and the driver is not asked; the call still counts as
    // successful.
    if (!ios_.IsArray() || ios_.Empty()) return true;
    const Value& configured = rapidjson::ConstValueRef(ios_[0])["configuration"]["sampleRate"];
    // A missing or unsuitable value reads as 0, so any real rate counts as a change.
    const unsigned current = configured.IsUint() ? configured.GetUint() : 0;
    if (rate == current) return true;

    // Collects the publications of the stop and the restart into one: the whole state goes out
    // when this object ends, after the sessions have been started and still under the device
    // mutex.
    publication_pause pause(*this);
    // No SDP is announced at this point, as the sessions start again below.
    stop_sources_and_sinks(false);
    bool ok = false;
    // An exception counts as a refusal, so that the restart below is reached in that case too.
    try {
        ok = device_specific_set_sampling_rate(rate);
    } catch (const std::exception& e) {
        RV_LOG(3, "device_specific_set_sampling_rate(%u): %s\n", rate, e.what());
    }
    if (ok) {
        // The rate the device reports now goes into the list, not the one asked for, in case they
        // differ.
        const unsigned now = get_sampling_rate();
        for (auto& io : ios_.GetArray()) {
            // In place: the member exists since update_ios, and the document is frozen.
            Value& r = rapidjson::ValueRef(io)["configuration"]["sampleRate"].get();
            if (r.IsNumber()) r.SetUint(now);
        }
    } else {
        RV_LOG(3, "device_specific_set_sampling_rate() fails\n");
    }
    // Needed after a failure too: all sessions were stopped above and would otherwise stay silent.
    start_sources_and_sinks();
    return ok;
}

// The domain number is not used: the same group is joined for each domain. Returns true when the
// group is held on return. Although const, the function updates PTP_group_, under the device
// mutex.
bool device_base::update_IGMP_PTP_domain(unsigned char) const {
    boost::lock_guard lock(mutex_);
    try {
        // Already joined: repeated calls do not join a second time.
        if (PTP_group_.find(PTP_group_address) != std::string::npos) return true;
        std::shared_ptr<CIGMP> igmp = tools::resolver::get<CIGMP>(0);
        // Another group is left first, and its name cleared at once, so a join that then fails
        // leaves no group recorded.
        if (!PTP_group_.empty()) {
            igmp->LeaveMulticastGroup(PTP_group_);
            PTP_group_.clear();
        }
        // Recorded only once joined: a failed join (interface not ready, membership limit)
        // is tried again by the next call instead of being reported as held for ever.
        if (!igmp->JoinMulticastGroup(PTP_group_address))
            throw std::runtime_error(std::string("unable to join ") + PTP_group_address);
        PTP_group_ = PTP_group_address;
        return true;
    } catch (const std::exception& e) {
        RV_LOG(3, "runtime error while drennick_device::UpdateClockDomain: %s\n", e.what());
        return false;
    }
}

std::string device_base::PTP_group() const {
    boost::lock_guard lock(mutex_);
    return PTP_group_;
}

// Returns a copy whose pointers keep the bridges alive while the caller walks it without a lock.
// It takes the list mutex alone, so a publication does not wait for the device mutex here.
std::vector<std::shared_ptr<bridge_interface>> device_base::bridges() const {
    std::lock_guard<std::mutex> lock(bridge_list_mutex_);
    return bridges_;
}

std::uint32_t device_base::generate_SSRC() {
    const std::string address = tools::resolver::get<httprtsp::server>(0)->local_endpoint().address().to_string();
    std::uint32_t ip = 0;
    ConvertIP(address, ip);
    // The atomic counter gives calls on different threads different values; being cut to 16 bits,
    // it repeats after 65536 calls.
    const std::uint16_t upper = std::uint16_t(SSRC_counter_.fetch_add(1) + 1);
    // Counter in the upper half, the low 16 bits of the address in the lower: a counter of 5 and
    // an ip of 0xC0A8010A give 0x0005010A.
    return (std::uint32_t(upper) << 16) | (ip & 0xFFFFu);
}

void device_base::bridge_publish(const std::string& channel, const std::shared_ptr<const Document>& document,
                                 bool to_sender) {
    // Skips device_base::publish() and with it the step that counts a change, so the kept state
    // copy stays valid.
    standard_device_base::publish(channel, document, to_sender);
}

void device_base::bridge_configure(const Value& message) { configure(message); }

std::shared_ptr<zeroconf::client> device_base::get_zeroconf() { return tools::resolver::get<zeroconf::client>(0); }

void device_base::bridge_publish_all(bridge_interface& bridge) {
    // The state is complete and get_state() has released its hold of the mutex before the bridge
    // is called.
    bridge.publish(channels::settings_channel, get_state());
}

unsigned device_base::get_endpoint_count() const { return port_count_; }

std::string device_base::get_endpoint_address(unsigned index) const {
    // The index picks the server of one interface; generate_SSRC() uses the one at index 0.
    return tools::resolver::get<httprtsp::server>(index)->local_endpoint().address().to_string();
}

std::uint16_t device_base::get_endpoint_port(unsigned index) const {
    return tools::resolver::get<httprtsp::server>(index)->local_endpoint().port();
}

std::string device_base::get_endpoint_mac_address(unsigned index) const {
    // Without a network object the result is an empty string, here and in the two functions below.
    return network_ ? network_->if_physical_address(index) : std::string();
}

std::string device_base::get_endpoint_name(unsigned index) const {
    return network_ ? network_->if_name(index) : std::string();
}

std::string device_base::get_endpoint_domain(unsigned index) const {
    return network_ ? network_->if_domain(index) : std::string();
}

}  // namespace device
