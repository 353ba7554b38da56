#pragma once
// A stream the device receives: the part of every sink that does not depend on the audio
// driver. It holds the settings configuration messages change, the SDP its source
// resolved to, and the resolver that turns the source URL into that SDP. A derived sink
// supplies start (its acceptance rules and the stream) and publish_state.
//
// Lock: the device mutex (recursive) guards every field; the device holds it when it calls
// configure, store_state and stop, and every framework operation that changes the sink
// takes it itself. The sink has no lock of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "device/json_types.h"
#include "device/standard_session_resolver.h"
#include "sdp/session_description.h"

namespace device {

class standard_device;

// Which ports receive the stream.
enum EInputPorts : int { input_port_0 = 0, input_port_1 = 1, input_ports_both = 2 };

class standard_session_sink : public virtual_enable_shared_from_this<standard_session_sink>,
                              private standard_session_resolver_callback {
public:
    explicit standard_session_sink(standard_device& device);
    ~standard_session_sink() override;
    standard_session_sink(const standard_session_sink&) = delete;
    standard_session_sink& operator=(const standard_session_sink&) = delete;

    using virtual_enable_shared_from_this<standard_session_sink>::shared_from_this;

    // Stores sdp and starts, unless the sink receives and sdp brings nothing new.
    virtual void connect(unsigned port, std::shared_ptr<sdp::session_description> sdp);
    // Stops and forgets the SDP; the resolver stays.
    virtual void disconnect();
    virtual void start() = 0;
    virtual void stop() {}
    // Applies {"path", "value"}: the creation form ("$.sessions.sinks"), this sink's own
    // path, or the empty message {"path": "", "value": {}}. May throw (a bad delay text).
    virtual void configure(const Value& message);
    virtual void publish_state() = 0;
    // Appends this sink's members to object.
    virtual void store_state(Value& object, Allocator& allocator, bool for_save) const;
    virtual bool dont_save() const { return false; }
    std::uint32_t number_of_if_ports() const override;

    void resolved(unsigned port, std::shared_ptr<sdp::session_description> sdp) override;
    device_mutex_type& device_lock() const override;
    std::shared_ptr<const void> device_owner() const override { return owner_.lock(); }
    std::int32_t device_state() const override;
    std::shared_ptr<boost::asio::io_service> delivery_loop() const override;
    void before_change() override;
    const std::string& session_name() const override { return name_; }
    std::uint32_t session_id() const override { return id_; }
    std::int32_t session_state() const override { return state_code_; }
    void session_state(std::int32_t code) override;
    // Stores and publishes code; an "http://" or "rtsp://" source is resolved again after
    // the back-off delay (first 1 s, doubled after every further failure up to 30 s). The
    // code stays the sink's state until a resolution succeeds (see resolution_failure()).
    void resolution_failed(std::int32_t code) override;
    // Asked again after the back-off delay; a sink that showed a failure waits (0) meanwhile.
    void resolution_deferred() override;
    // The stream stops and the description goes: the sink is back to "not heard" (0), as
    // a new sink, until its source is heard again.
    void withdrawn() override;
    // The source answered that it is gone or switched off: the stream stops, the outputs
    // are left to the sinks refused for them and the description goes; the sink shows code
    // and its source is asked again on the back-off, as after any failed resolution. Once
    // the source answers again the sink starts as it would from new.
    void source_gone(std::int32_t code) override;
    // A derived sink's start refused the description it has (a negative acceptance code):
    // an "http://" source is fetched again on the resolution back-off (from its first
    // delay, doubled after every further refusal), and a changed description taken as
    // any resolution is. A retry already waiting stays as it is.
    void description_refused();
    // The back-off starts again from its first delay: a pending retry is moved there.
    void reset_resolution_backoff();
    // The code of the resolution that failed last; 0 once one succeeded or the source changed.
    std::int32_t resolution_failure() const { return resolution_failure_; }
    // Whether the source given last is asked and has not answered yet (no description, no
    // failure): set when the source changes to one a resolver asks, cleared at its first
    // outcome.
    bool answer_pending() const { return answer_pending_; }

    virtual std::string get_io() const { return io_; }
    virtual void set_name(std::string name) { name_ = std::move(name); }
    virtual void set_io(const Value& value);
    // changed becomes true when the normalised source differs from the current one.
    virtual void set_source(const Value& value, bool& changed);
    virtual void set_manual_SDP(const Value& value);
    // boost::bad_lexical_cast for a text that is not a decimal number.
    virtual void set_delay(const Value& value);
    virtual void set_map(const Value& value);
    virtual void set_accept_less_channels(const Value& value);
    virtual void set_ignore_refclk_GMID(const Value& value);

    // Turns the source into an SDP through a new resolver (or at once for manual and
    // file sources).
    void resolve(bool refresh);
    void source(const std::string& url);
    void set_input_ports(EInputPorts ports);
    // Appends the map entries that play an output (0 or more).
    void output_map(std::vector<int>& used) const;
    // Maps `channels` channels onto the first free run of the io's outputs.
    bool auto_map(unsigned channels);

    // Read access for the derived sink and the tests; the caller holds the device mutex.
    const std::string& get_source() const { return source_; }
    const std::string& manual_SDP() const { return manual_SDP_; }
    std::uint32_t delay() const { return delay_; }
    const std::vector<int>& channel_map() const { return map_; }
    bool accept_less_channels() const { return accept_less_channels_; }
    bool ignore_refclk_GMID() const { return ignore_refclk_GMID_; }
    EInputPorts input_ports() const { return EInputPorts(input_ports_); }
    std::shared_ptr<sdp::session_description> sdp() const { return sdp_; }
    std::shared_ptr<standard_session_resolver> resolver() const { return resolver_; }

protected:
    // The source's first outcome since it was given (a description, a failure, a
    // withdrawal) has come; the caller holds the device mutex.
    virtual void first_answer() {}
    // Whether a failed resolution now counts as the source's first outcome (by default
    // always): a device whose sources are not started yet may answer "not found" for one.
    virtual bool failure_is_answer() const { return true; }

    // configure's checks, before anything is applied: a value of the wrong type, range or
    // capacity is refused (device::refused). The caller holds the device lock.
    void check_configuration(const Value& value, const std::string& path, const std::string& own_path) const;
    // Why a stream address of an SDP text ("c=" of each media section, else the session's)
    // cannot be received here, or empty: a multicast group outside 224.0.0.0/24 or an
    // address of the device's own interfaces. A text that does not read is left to the
    // resolution.
    std::string stream_address_fault(const std::string& sdp_text) const;

    standard_device& device_;
    // The same device, weakly: what a resolver's completion checks before it follows device_.
    std::weak_ptr<const void> owner_;
    std::uint32_t id_ = 0;  // set by the derived sink's constructor
    std::int32_t state_code_ = 0;
    std::string io_;
    int input_ports_ = input_port_0;
    std::string name_;
    std::string source_;
    std::string manual_SDP_;
    // The hash of the manual SDP text last logged: its text is logged once per change.
    std::size_t logged_manual_SDP_ = 0;
    std::uint32_t delay_ = 0;  // set by the derived sink's constructor
    std::vector<int> map_;
    bool accept_less_channels_ = false;
    bool ignore_refclk_GMID_ = true;
    std::shared_ptr<standard_session_resolver> resolver_;
    std::shared_ptr<sdp::session_description> sdp_;
    std::int32_t resolution_failure_ = 0;

private:
    // Resolves again after the current back-off delay, which then doubles.
    void schedule_resolution_retry();
    void cancel_resolution_retry();
    std::chrono::milliseconds retry_delay_{0};  // 0: the first delay is next
    std::shared_ptr<boost::asio::steady_timer> retry_timer_;
    std::uint64_t retry_generation_ = 0;  // a timer of an older generation does nothing
    bool fetched_again_ = false;          // the resolution running is a retry's
    bool answer_pending_ = false;
    // Clears answer_pending_; the first time, calls first_answer.
    void note_answer();

    bool is_current_resolver(const standard_session_resolver* resolver) const override {
        return resolver && resolver == resolver_.get();
    }
    // Makes, stores and runs a resolver of type R (owned before its resolve runs).
    template <class R>
    void start_resolver();
    void store_interface(Value& entry, Allocator& allocator, unsigned media_index) const;
};

}  // namespace device
