#pragma once
// Mirror of a remote device that serves the same JSON model and CometD channels as this
// daemon (the paired DAC): keeps a copy of its model, with every session sink itemised as
// a record, sends configuration messages, commands and queries, and passes what the device
// publishes on through signals.
//
// Threads: pushed messages are processed on the listener thread (its handler lock held),
// answers on the thread that sent the request. A slot that stops or destroys the mirror on
// signalConnectionLost must do that from another thread: Stop joins the listener thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "daemon/bayeux_client.h"

// One remote session sink.
class CSinkInfo {
public:
    explicit CSinkInfo(std::uint32_t id) : id_(id) {}
    virtual ~CSinkInfo() = default;

    // value lies at path: applies each field that the sink's own paths reach in it. A
    // "delay" text that is not a number throws boost::bad_lexical_cast.
    virtual void configure(const std::string& path, const ravenna::json_value& value);
    // Appends "id", "name", "io", "source", "delay", "state" and "streams" to object.
    virtual void store_state(ravenna::json_value& object, rapidjson::PoolAllocator& allocator) const;
    virtual void set_name(const std::string& text) { name_ = text; }
    virtual void set_io(const ravenna::json_value& value);
    virtual void set_source(const ravenna::json_value& value);
    virtual void set_delay(const ravenna::json_value& value);
    virtual void set_code(const ravenna::json_value& value);
    virtual void set_map(const ravenna::json_value& value);

    std::uint32_t id() const { return id_; }
    const std::string& io() const { return io_; }
    const std::string& name() const { return name_; }
    const std::string& source() const { return source_; }
    std::uint16_t delay() const { return delay_; }
    std::int32_t code() const { return code_; }
    const std::vector<std::int32_t>& map() const { return map_; }

    // The part of value (which lies at value_path) that lies at target; null when none.
    static const ravenna::json_value* follow_path(const std::string& target, const ravenna::json_value& value,
                                                  const std::string& value_path);

private:
    const std::uint32_t id_;
    std::int32_t code_ = 0;
    std::string io_;
    std::string name_;
    std::string source_;
    std::uint16_t delay_ = 0;
    std::vector<std::int32_t> map_;
};

class CRavennaDeviceClient {
public:
    using document_ptr = std::shared_ptr<const ravenna::json_document>;

    // Nothing is sent before Start.
    CRavennaDeviceClient(const std::string& host, const std::string& port);
    ~CRavennaDeviceClient();
    CRavennaDeviceClient(const CRavennaDeviceClient&) = delete;
    CRavennaDeviceClient& operator=(const CRavennaDeviceClient&) = delete;

    // Connects, fetches the whole state and starts listening. false (with one
    // signalConnectionLost and a diagnostic line) when the device cannot be reached or
    // the exchange fails; it may be called again.
    bool Start();
    void Stop();

    // {"path", "value"} on "/service/ravenna/settings"; false when not acknowledged.
    bool slotConfigure(const ravenna::json_value& value);
    void slotSendCommand(const std::string& command);
    void slotSendQuery(const std::string& query);
    void slotUpdate() { slotSendCommand("update"); }
    // The mirrored model with "sessions"/"sinks" made of the sink records; document
    // untouched before the first whole state.
    void slotGetConfig(ravenna::json_document& document);

    bool IsDeviceAddress(const std::string& host, const std::string& port) const;
    std::string GetAddressAndPort() const;

    // Handles data as a message the device pushed on channel (mirror update, then the
    // channel's signal) on the calling thread. The listener does this for real messages;
    // fuzzing and benchmarks feed the mirror through it without a device. A sink "delay"
    // text that is not a number throws boost::bad_lexical_cast, as it does on the listener.
    void Deliver(const std::string& channel, document_ptr data);

    // label, " : ", the compact text and a line end on standard error.
    static void PrintRapidjsonValue(const std::string& label, const ravenna::json_value& value);

    boost::signals2::signal<void(document_ptr)> signalSettings;
    boost::signals2::signal<void(document_ptr)> signalQuery;
    boost::signals2::signal<void(document_ptr)> signalStatus;
    boost::signals2::signal<void(document_ptr)> signalMeter;
    boost::signals2::signal<void()> signalStarted;
    boost::signals2::signal<void()> signalConnectionLost;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};
