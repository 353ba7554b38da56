#pragma once
// The generic network audio device: one JSON model (identity, ios, network, sessions), the
// sink and source tables with their shared 32-bit ids, the configuration messages that
// change them, and the publication of every change on CometD. The device layer derives
// from standard_device and supplies session creation, SDP storage and restarts.
//
// Locks:
// - mutex_ (recursive, "the device mutex") guards the state object, the ios document, both
//   session tables, the sink options, next_id_ and every session's state. It is taken
//   first: the network's mutex, a CIGMP's, SAP's and the DNS-SD lock only inside it. It is
//   never held while waiting on the network, a peer or a child process.
// - rename_mutex_ guards the device name waiting for its DNS-SD registration; it is taken
//   inside the device mutex (or alone) and its holder takes no other lock.
//   registration_mutex_ is held while a registration hands the name to each interface's
//   DNS-SD client (which posts it to its own thread, never waiting for avahi), on the event
//   loop and never inside the device mutex; its holder takes the device mutex briefly to
//   record the outcome.
// The CometD handler's own lock is taken by publish, inside or outside the device mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "cometd/base.h"
#include "device/device.h"
#include "device/fields.h"
#include "device/json_types.h"
#include "device/standard_network.h"
#include "device/standard_session_sink.h"
#include "device/standard_session_source.h"
#include "httprtsp/file_request_handler.h"

namespace device {

class standard_device_base : public device {
public:
    explicit standard_device_base(std::shared_ptr<cometd::handler> handler);

    // To the CometD handler, unless publication is suspended.
    virtual void publish(const std::string& channel, const std::shared_ptr<const Document>& document, bool to_sender);
    virtual void publish_all() = 0;
    // A deep copy of value in a new document, through publish; nothing while suspended.
    void publish_copy(const std::string& channel, const Value& value, bool to_sender);
    // {"path": path, "value": a copy of value} on "/ravenna/settings" to every client but the
    // sender: the echo of a change, written from what was applied (never from what a
    // message carried beside it).
    void publish_setting(const std::string& path, const Value& value);
    void publish_setting(const std::string& path, const std::string& text);
    void publish_setting(const std::string& path, bool flag);
    void publish_setting(const std::string& path, std::int32_t number);

    device_mutex_type& device_mutex() const { return mutex_; }
    std::int32_t publish_suspend_count() const { return publish_suspend_counter_; }

    // Raises the publish-suspend counter for its lifetime (bulk changes).
    class publish_suspension {
    public:
        explicit publish_suspension(standard_device_base& d) : d_(d) { ++d_.publish_suspend_counter_; }
        ~publish_suspension() { --d_.publish_suspend_counter_; }
        publish_suspension(const publish_suspension&) = delete;
        publish_suspension& operator=(const publish_suspension&) = delete;

    private:
        standard_device_base& d_;
    };

protected:
    // The device mutex: rank 5 in src/THREADS.md.
    mutable device_mutex_type mutex_;
    std::atomic<std::int32_t> publish_suspend_counter_{0};
    std::shared_ptr<cometd::handler> handler_;
};

// The arithmetic of session ids, apart from the tables. used is how many ids are taken;
// taken(id) tells whether one is.
struct session_ids {
    // Next free id after counter (0 skipped, 0xFFFFFFFF wraps to 1), stored in counter;
    // 0 with "Unable to create more sessions" when no id may be given.
    template <class Taken>
    static std::uint32_t next(std::uint32_t& counter, std::uint64_t used, Taken taken);
};

class standard_device : public standard_device_base {
public:
    using sink_table = std::map<std::uint32_t, std::shared_ptr<standard_session_sink>>;
    using source_table = std::map<std::uint32_t, std::shared_ptr<standard_session_source>>;

    // Asks for any free id.
    static constexpr std::uint32_t any_id = 0xFFFFFFFF;

    standard_device(std::shared_ptr<cometd::handler> handler, std::shared_ptr<boost::asio::io_service> io_service,
                    std::shared_ptr<httprtsp::file_request_handler> web_handler,
                    std::shared_ptr<standard_network> network);
    ~standard_device() override;

    // The session endpoint: a source's SDP over HTTP GET and RTSP (OPTIONS, DESCRIBE,
    // SETUP, PLAY, TEARDOWN) at "/by-name/NAME" and "/by-id/ID"; other GETs go to the web
    // files. An empty request (connection closed) removes that receiver from every source.
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;
    void init_start() override;
    void destroy_data() override;
    // "/service/ravenna/commands": "update" (also when "data" names no command) answers the
    // whole state to the client alone; "/service/ravenna/query": the discovery queries,
    // answered to the client alone; "/service/ravenna/settings": "data" to configure. Other
    // channels are left alone. Unknown commands and queries throw (the handler answers them).
    void handle_message(std::shared_ptr<cometd::client_interface> client, const cometd::json_value& message) override;
    // Settings and commands may wait for the driver (a stream set up, a save, a restart),
    // queries for the device mutex a set-up holds meanwhile: handled off the web loop, as
    // their REST forms are.
    bool may_wait(const std::string& channel) const override;
    // The commands and queries the device answers, comma-separated, for the refusal of an
    // unknown one; a layer that answers more adds its own.
    virtual std::string known_commands() const;
    virtual std::string known_queries() const;
    // The session name inside a source text: after the first "://", else after the first
    // ":", else the whole text.
    std::string get_session_name_without_prefix(const std::string& text) const;
    // Whether a sink takes its stream from name (both reduced to the session name if strip).
    bool is_session_listened(const std::string& name, bool strip) const;

    // Applies a configuration message; a path that names nothing of the device, a value
    // of the wrong type, range or capacity is refused (device::refused) before anything
    // changes.
    virtual void configure(const Value& message);
    // Whether the saved configuration is being applied (the caller holds the device mutex):
    // what the device wrote itself is taken back then even where a client's request would
    // be refused (a channel an io has no more, a member an older version saved).
    virtual bool loading() const { return false; }
    virtual void store_state(Value& state, Allocator& allocator) const;
    virtual std::shared_ptr<standard_session_source> create_session_source(bool auto_unicast, std::uint32_t id) = 0;
    virtual std::shared_ptr<standard_session_sink> create_session_sink(std::uint32_t id) = 0;
    virtual std::uint32_t next_id() const;
    virtual bool device_specific_write_SDP_to_storage(const std::string& name, const std::string& sdp) const = 0;
    virtual bool device_specific_read_SDP_from_storage(const std::string& name, std::string& sdp) const = 0;
    virtual void restart_sources(bool flag) = 0;
    virtual void restart_sinks(bool flag) = 0;

    // The caller holds the device mutex.
    bool is_id_available(std::uint32_t id) const;
    // requested when it is free (raising the id counter to it), else next_id().
    std::uint32_t get_valid_id(std::uint32_t requested) const;
    // The first source in id order with exactly that name; null when none.
    std::shared_ptr<standard_session_source> session_source(const std::string& name) const;
    // The source a URL path ("/by-name/NAME", "/by-id/ID", one trailing "/" ignored)
    // addresses; null for none; std::runtime_error for an id that is no unsigned 32-bit number.
    std::shared_ptr<standard_session_source> session_source_by_path(const std::string& path) const;
    // The device model's "identity"."name".
    std::string identity_name() const;

    // What an HTTP GET (or HEAD) of path on interface port answers: the description of the
    // source the path names ("/by-name/NAME", "/by-id/ID"). no_source: the path names none
    // (a web file's, or an unknown source); bad_path: an id that does not read; withheld: a
    // source with nothing to describe over HTTP; not_yet: one not set up yet.
    struct sdp_answer {
        enum class kind { no_source, bad_path, withheld, not_yet, ok };
        kind what = kind::no_source;
        std::string sdp, name;
        bool log = false;  // the text is due in the log
    };
    // Taken under the device mutex when it is free. While another thread holds it (a stream
    // set-up waiting for the driver, say) it comes from the copy made before that hold when
    // no change ended since; otherwise it waits for the mutex.
    sdp_answer http_sdp(const std::string& path, unsigned port) const;
    // The loop where what may wait for the driver runs instead of the web loop's thread:
    // an RTSP request (or an RTSP connection's end) that finds the device mutex held (a
    // set-up waiting for the driver, say), whose connection reads no further request until
    // then, so the replies keep their order; and the sinks' resolvers' deliveries (a SAP
    // or browse answer, a source's reply), each resolver's in order. Set before sinks are
    // made and requests served; null (as made): the request is answered where it was read,
    // the deliveries run on the event loop.
    void use_work_loop(std::shared_ptr<boost::asio::io_service> loop) { work_loop_ = std::move(loop); }
    const std::shared_ptr<boost::asio::io_service>& work_loop() const { return work_loop_; }
    // Makes the copies the reads answer from while the device mutex is held (SDP GETs, and
    // in the device layer the status), unless those are still the device as it is. The
    // caller holds the device mutex and has changed nothing in this hold yet, so the copies
    // are the device before what the hold then does; only an outermost hold makes them (an
    // enclosing one may have changed something already). Before a change that may wait for
    // the driver under the mutex.
    virtual void refresh_read_copies();
    // Before a request to the driver under a hold that told a change (a stream stopped
    // and published before it is set up again): the reads meanwhile answer with the
    // device as told instead of waiting for the driver. The caller holds the device mutex.
    // Once per hold, then only while reads wait: a bulk change tells of every session it
    // stops, and a copy before every request would make it quadratic.
    void refresh_read_copies_if_told() {
        if (!mutex_.told_in_hold()) return;
        if (mutex_.copied_after_told() && !mutex_.readers_waiting()) return;
        mutex_.copying_after_told();
        refresh_read_copies();
    }
    // Every source announces its SDP again (outside the device mutex).
    void publish_sdps();
    // Stop, remove and publish the removal; an unknown id does nothing. The caller holds
    // the device mutex. A sink of this device that follows the deleted source (by DNS-SD,
    // RTSP, SAP or HTTP) stops as one of another device does when the source stops: it is
    // given the source's description without media.
    void delete_session_source(std::uint32_t id);
    void delete_session_sink(std::uint32_t id);

    std::uint32_t number_of_if_ports() const { return port_count_; }
    // The sink table and the ios document; the caller holds the device mutex.
    const sink_table& sinks() const { return sinks_; }
    const source_table& sources() const { return sources_; }
    const Value& ios() const { return ios_; }
    std::shared_ptr<boost::asio::io_service> io_service() const { return io_service_; }
    std::shared_ptr<standard_network> network() const { return network_; }
    std::int32_t device_state() const { return device_state_; }
    bool sap_enabled() const { return sap_; }
    bool sinks_safety_playout_delay_auto() const { return sinks_safety_playout_delay_auto_; }
    std::int32_t sinks_safety_playout_delay_at_1FS() const { return sinks_safety_playout_delay_at_1FS_; }
    bool sinks_SSM() const { return sinks_SSM_; }

protected:
    // configure's work: false when no row of the device took the path (nothing applied).
    bool configure_known(const Value& message);
    // The refusal of a path nothing applies; for a member below a session it names the
    // session's path through which the member is written.
    static std::string unknown_path_text(const std::string& path);
    // The device name in the model now; its DNS-SD registration later, on the event loop
    // (no request waits on avahi, and the device mutex may be held here). A registration
    // that fails keeps the acknowledged name: it is logged and tried again on the event
    // loop with a growing, bounded wait until DNS-SD takes the newest name.
    void rename_to(const std::string& name);
    void register_name_later();

    std::uint32_t port_count_;
    std::shared_ptr<boost::asio::io_service> io_service_;
    std::shared_ptr<httprtsp::file_request_handler> web_handler_;
    std::int32_t device_state_ = 0;
    Document state_;  // device-level members (identity); copied first into every state
    Document ios_;
    std::shared_ptr<standard_network> network_;
    sink_table sinks_;
    source_table sources_;
    bool sap_ = false;
    bool nmos_ = true;
    bool sinks_safety_playout_delay_auto_ = false;
    std::int32_t sinks_safety_playout_delay_at_1FS_ = 0;
    bool sinks_SSM_ = false;

    // The one id counter of sinks and sources, guarded by the device mutex.
    static std::uint32_t next_id_;

    // Guards the read copies (a leaf: nothing is taken inside). Rank 15 in src/THREADS.md.
    mutable std::mutex copies_mutex_;

private:
    // Gives every sink following source's stream (not a manual or stored SDP) the source's
    // description as it is now, stopped: without media. The caller holds the device mutex.
    void stop_own_followers(const standard_session_source& source);
    void send_update(cometd::client_interface& client) const;
    void answer_query(cometd::client_interface& client, const std::string& query) const;
    void sessions_ex(Value& result, Allocator& allocator) const;
    void configure_sources(std::uint32_t id, const Value& message, const Value& value);
    void configure_sinks(std::uint32_t id, const Value& message, const Value& value);
    void register_pending_name();
    // With a loop for held requests: true when the device mutex was held and the request
    // (the connection's end when null) went there; otherwise the mutex is taken in held.
    bool hand_over_if_held(const std::shared_ptr<httprtsp::connection>& connection,
                           const std::shared_ptr<const httprtsp::request>& request,
                           boost::unique_lock<device_mutex_type>& held);
    std::shared_ptr<boost::asio::io_service> work_loop_;

    // The sources' descriptions as HTTP GETs answer them, made at a count of changes.
    struct sdp_copy;
    std::shared_ptr<const sdp_copy> fresh_sdp_copy() const;
    // The source path names, from the table or the copy.
    std::shared_ptr<standard_session_source> find_source(int kind, const std::string& name, std::uint32_t id) const;
    std::shared_ptr<const sdp_copy> sdp_copy_;  // under copies_mutex_

    // rename_mutex_ guards the name waiting for its registration and the count of renames;
    // registration_mutex_ is held while a name is handed to DNS-SD, one registration at a time.
    // Ranks 2 (registration, then the device mutex inside) and 14 (rename) in
    // src/THREADS.md.
    std::mutex rename_mutex_;
    std::mutex registration_mutex_;
    std::string pending_name_;
    std::uint64_t renames_wanted_ = 0;
    std::uint64_t renames_registered_ = 0;
    // The wait before the next attempt of a failed registration (0: none failed) and its
    // timer; both under registration_mutex_, on the event loop.
    std::chrono::milliseconds name_retry_delay_{0};
    std::unique_ptr<boost::asio::steady_timer> name_retry_timer_;
};

template <class Taken>
std::uint32_t session_ids::next(std::uint32_t& counter, std::uint64_t used, Taken taken) {
    // One id may still be free at this count, but none is handed out (and a full table
    // must not make the search below run forever).
    if (used >= 0xFFFFFFFEull) return 0;
    std::uint32_t candidate = counter + 1;
    if (candidate == 0) candidate = 1;
    while (taken(candidate)) {
        ++candidate;
        if (candidate == 0) candidate = 1;
    }
    counter = candidate;
    return candidate;
}

}  // namespace device
