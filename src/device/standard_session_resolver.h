#pragma once
// What a resolver knows of the sink it works for, and the base of every resolver (the
// objects that turn a sink's source URL into an SDP).
//
// A resolver holds its sink only weakly and does nothing once the sink is gone. Before it
// touches the sink it takes the device mutex (device_lock()) through a sink_guard, which
// also keeps the device alive: a sink may outlive its device (a completion or a caller
// still holding it), and a retry queued then must find neither to touch. It delivers a
// result only while it is still the sink's current resolver, so a replaced resolver's
// late answer never reaches the sink.
//
// What a resolver does on its own (a browse or SAP answer, a server's reply or request, a
// timer) runs through post_delivery: on the sink's delivery loop (the device's work loop,
// off the web loop: a delivery may set a stream up and wait for the driver under the
// device mutex), one at a time and in the order posted, so that a later answer never
// overtakes an earlier one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "device/device_mutex.h"
#include "device/virtual_enable_shared_from_this.h"
#include "sdp/session_description.h"
#include "tools/lock_rank.h"

namespace device {

// The device mutex (recursive): rank 5 of src/THREADS.md, checked in debug builds.
using device_mutex_type = counted_device_mutex;

class standard_session_resolver;

class standard_session_resolver_callback
    : public virtual_enable_shared_from_this<standard_session_resolver_callback> {
public:
    ~standard_session_resolver_callback() override = default;

    // An SDP found on interface port `port` (an empty pointer is an empty description).
    virtual void resolved(unsigned port, std::shared_ptr<sdp::session_description> sdp) = 0;
    virtual device_mutex_type& device_lock() const = 0;
    // The device, kept alive by the pointer; empty once it is gone or going.
    virtual std::shared_ptr<const void> device_owner() const = 0;
    // 1 when the device is ready.
    virtual std::int32_t device_state() const = 0;
    virtual std::uint32_t session_id() const = 0;
    virtual const std::string& session_name() const = 0;
    virtual std::int32_t session_state() const = 0;
    // Stores the code and publishes the sink's state.
    virtual void session_state(std::int32_t code) = 0;
    // A resolution that failed with code (negative): by default as session_state(code);
    // a sink may also try again later.
    virtual void resolution_failed(std::int32_t code) { session_state(code); }
    // The server answered that it has no description yet (it is starting): no failure; a
    // sink may ask again later. By default nothing changes.
    virtual void resolution_deferred() {}
    // The description found before is no longer announced and none takes its place: by
    // default as an empty description.
    virtual void withdrawn() { resolved(0, nullptr); }
    // The source answered that it is not there (deleted, switched off): a failed resolution
    // that also ends what the sink played of it. By default as resolution_failed(code).
    virtual void source_gone(std::int32_t code) { resolution_failed(code); }
    virtual std::uint32_t number_of_if_ports() const = 0;
    // Where the resolvers' own work runs (see post_delivery); null: the event loop.
    virtual std::shared_ptr<boost::asio::io_service> delivery_loop() const { return nullptr; }
    // Called with the device mutex just taken for a delivery that may change the sink (and
    // wait for the driver): the reads meanwhile answer from the device as it was. Nothing
    // was changed in this hold yet.
    virtual void before_change() {}
    // Whether resolver is the sink's current one. The caller holds device_lock().
    virtual bool is_current_resolver(const standard_session_resolver* resolver) const = 0;
};

// The sink, its device and the device mutex, held together for as long as the guard
// lives; empty (and nothing held) when the sink or its device is gone. The lock goes
// first, then the device, then the sink.
struct for_change_t {};
// A sink_guard taken for a delivery that may change the sink: before_change once locked.
inline constexpr for_change_t for_change{};

class sink_guard {
public:
    explicit sink_guard(const std::weak_ptr<standard_session_resolver_callback>& callback)
        : sink_(callback.lock()), device_(sink_ ? sink_->device_owner() : nullptr) {
        if (!device_) {
            sink_.reset();
            return;
        }
        lock_ = boost::unique_lock<device_mutex_type>(sink_->device_lock());
    }
    sink_guard(const std::weak_ptr<standard_session_resolver_callback>& callback, for_change_t)
        : sink_guard(callback) {
        if (sink_) sink_->before_change();
    }
    explicit operator bool() const { return sink_ != nullptr; }
    standard_session_resolver_callback* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<standard_session_resolver_callback> sink_;
    std::shared_ptr<const void> device_;
    boost::unique_lock<device_mutex_type> lock_;
};

class standard_session_resolver {
public:
    explicit standard_session_resolver(std::weak_ptr<standard_session_resolver_callback> callback);
    virtual ~standard_session_resolver() = default;
    standard_session_resolver(const standard_session_resolver&) = delete;
    standard_session_resolver& operator=(const standard_session_resolver&) = delete;

    // Starts the resolution of url; the caller (the sink) holds the device mutex.
    virtual void resolve(const std::string& url, bool refresh) = 0;
    // The address of the server the SDP came from.
    virtual std::string rtspHost() const { return {}; }
    // Runs work on the delivery loop after everything posted here before it, never two at
    // once. work holds what it needs (the resolver strongly: a SAP thread that posts must
    // not drop the last reference). Once that loop is stopped or gone (the device stops)
    // it goes to the event loop.
    void post_delivery(std::function<void()> work);

protected:
    // The sink while it exists and this resolver is still its current one; the caller
    // holds the device mutex (taken through a sink locked before).
    std::shared_ptr<standard_session_resolver_callback> current_sink() const {
        auto sink = callback_.lock();
        return sink && sink->is_current_resolver(this) ? sink : nullptr;
    }

    std::weak_ptr<standard_session_resolver_callback> callback_;

private:
    // Weak: work queued there holds resolvers, which would otherwise keep the loop alive.
    std::weak_ptr<boost::asio::io_service> delivery_loop_;
    std::unique_ptr<boost::asio::io_service::strand> strand_;
};

}  // namespace device
