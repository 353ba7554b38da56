#pragma once
// A stream the device sends: the part of every source that does not depend on the audio
// driver. It holds the settings configuration messages change, the destination of each
// interface port and whether the user chose it, the session name with its DNS-SD
// registrations, one SAP announcement per port and the RTSP receivers that described the
// session. A derived source supplies get_sdp, publish_state, start and stop.
//
// Lock: the device mutex (recursive) guards every field. configure, store_state,
// set_output_ports, the receiver operations, publish_sdp and the handling of DNS-SD
// outcomes take it themselves; the other operations are called with it held. Inside it
// the DNS-SD client's lock (registering, withdrawing) and SAP's mutex may be taken, never
// the reverse: DNS-SD outcomes are only posted to the device's event loop. Nothing here
// waits on a peer while holding the device mutex: ANNOUNCE requests are queued under it and
// waited for (when at all) after it is released.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>

#include "device/json_types.h"
#include "device/virtual_enable_shared_from_this.h"
#include "zeroconf/service.h"

namespace httprtsp {
class connection;
}
namespace sap {
class service;
}

namespace device {

class standard_device;

// Which ports send the stream.
enum EOutputPorts : int { output_port_0 = 0, output_port_1 = 1, output_ports_both = 2 };

class standard_session_source : public virtual_enable_shared_from_this<standard_session_source> {
public:
    // One receiver that described the session over RTSP; the same connection is the same
    // receiver.
    struct CRTSPClient {
        std::shared_ptr<httprtsp::connection> connection;
        std::uint16_t unicast_port = 0;  // 0: none asked for

        // "a.b.c.d:port" of the peer's unicast RTP port; empty without a port, a connection
        // or with a closed one.
        std::string get_unicast_address() const;
    };
    using client_list = std::vector<CRTSPClient>;

    // The text a port index beyond the device's ports reads as.
    static const std::string s_empty;

    standard_session_source(standard_device& device, bool auto_unicast);
    ~standard_session_source() override;
    standard_session_source(const standard_session_source&) = delete;
    standard_session_source& operator=(const standard_session_source&) = delete;

    using virtual_enable_shared_from_this<standard_session_source>::shared_from_this;

    // Once, right after construction and before the creation message: destinations,
    // a name (identity name + "_" + id), codec "L16" and frame size 128 where unset.
    virtual void init();
    virtual void start() {}
    virtual void stop() {}
    // Applies {"path", "value"}: the creation form ("$.sessions.sources"), this source's
    // own path (or its ".streams[0]"), or the empty message {"path": "", "value": {}}.
    // Every value is checked first: one of the wrong type, range or capacity is refused
    // (device::refused) and nothing changes. Errors of later steps (a registry lookup) leave
    // it; earlier changes stay.
    virtual void configure(const Value& message);
    // Appends this source's members to object (the source document of the device model).
    virtual void store_state(Value& object, Allocator& allocator, bool for_save) const;
    // A DESCRIBE on connection: true when the receiver was taken.
    virtual bool add_rtsp_client(std::shared_ptr<httprtsp::connection>& connection, std::uint16_t unicast_port);
    virtual void remove_rtsp_client(std::shared_ptr<httprtsp::connection>& connection);
    // The SDP text of one interface port, empty when the port sends nothing. Called with
    // the device mutex held; the framework passes false.
    virtual std::string get_sdp(unsigned port, bool force) const = 0;
    // ANNOUNCE to every receiver (without the device mutex), then renews or withdraws the
    // SAP announcement of each port.
    virtual void publish_sdp() const;
    virtual void set_name(std::string name) { name_ = std::move(name); }
    virtual bool set_codec(std::string codec) {
        codec_ = std::move(codec);
        return true;
    }
    virtual std::string get_codec() const { return codec_; }
    // Whether a configuration may name this codec, or this destination ("address", empty
    // or not); what is refused leaves the source unchanged.
    virtual bool codec_supported(const std::string& /*codec*/) const { return true; }
    virtual bool destination_supported(const std::string& /*destination*/) const { return true; }
    // Why a destination text ("a.b.c.d", optionally ":port") cannot be this source's, or
    // empty when it can: the host part follows the one rule for a sender's destination
    // (no address of the device's own interfaces among them). An empty text (the device
    // chooses) is fine.
    std::string destination_fault(const std::string& destination) const;
    virtual void set_ttl(std::uint8_t ttl) { ttl_ = ttl; }
    virtual std::uint8_t get_ttl() const { return ttl_; }
    virtual void set_payload_type(std::uint8_t payload_type) { payload_type_ = payload_type; }
    virtual std::uint8_t get_payload_type() const { return payload_type_; }
    virtual void set_dscp(std::uint8_t dscp) { dscp_ = dscp; }
    virtual std::uint8_t get_dscp() const { return dscp_; }
    virtual void set_refclk_ptp_traceable(bool traceable) { refclk_ptp_traceable_ = traceable; }
    virtual bool get_refclk_ptp_traceable() const { return refclk_ptp_traceable_; }
    virtual std::uint32_t get_frame_size() const { return frame_size_; }
    // Whether the stream's RTCP goes along, on the port after its RTP port.
    virtual bool sends_rtcp() const { return false; }
    // A string stores its text, anything else an empty io.
    virtual void set_io(const Value& value);
    // The integers of an array; anything else empties the map.
    virtual void set_map(const Value& value);
    // After a receiver joins or leaves: its connection's remote address (first octet most
    // significant) and TCP port.
    virtual void on_source_rtsp_client_Added(std::uint32_t, std::uint16_t) {}
    virtual void on_source_rtsp_client_Removed(std::uint32_t, std::uint16_t) {}
    // Publishes the source's state; called with the device mutex held.
    virtual void publish_state() const = 0;

    std::uint32_t number_of_if_ports() const;
    // Withdraws the DNS-SD registration (false) or registers the name again (true).
    void enabled(bool on);
    // Renames after a uniqueness check and registers the new name; std::runtime_error
    // "session name already exists" (nothing changed) or "session name must not contain
    // control characters".
    void name(const std::string& new_name);
    // Registers the name on the output port(s); outcomes go to name_callback.
    void register_session(const std::string& name);
    void unregister_session();
    // The SDP's session name changed: the announcements (SAP, RTSP ANNOUNCE) go out again,
    // from the device's work loop (the event loop without one), outside the device mutex.
    void announce_later();
    // A registration's outcome; posted from the DNS-SD thread to the device's work loop
    // (the event loop without one), where waiting for the device mutex holds no request.
    // It never changes the name: a name another host holds is advertised under the
    // alternative DNS-SD offers until it is free, and the state is published again.
    static void name_callback(std::weak_ptr<standard_session_source> source, std::string name,
                              zeroconf::service::state outcome);
    // The name each port's registration advertises now (empty where none), one per port;
    // whether one of them is name. The device mutex is taken.
    std::vector<std::string> advertised_names() const;
    bool advertised_as(const std::string& name) const;
    void set_output_ports(EOutputPorts ports);
    // 239.N.c.d (c.d of the port's interface address), N the smallest of 1..127 no other
    // source uses on that port; empty when all are used.
    std::string get_new_multicast_address(unsigned port);
    // Whether address is one get_new_multicast_address could give this source on the port
    // now: of the port's interface and used by no other source there.
    bool is_free_multicast_address(unsigned port, const std::string& address) const;
    // The first port the source sends on that needs an automatic group and has none (every
    // group was taken when it looked), or -1.
    int port_without_group() const;
    // Both do nothing for a port index beyond the device's ports.
    void set_address(unsigned port, const std::string& address);
    void set_address_user_defined(unsigned port, bool user_defined);
    void set_auto_unicast_mode(bool on);
    void remove_all_rtsp_client();
    // Queues an RTSP ANNOUNCE carrying sdp; with wait, waits until it is written, which the
    // caller must not do holding the device mutex or on the event loop's only thread.
    void send_announce(std::shared_ptr<httprtsp::connection>& connection, const std::string& sdp, bool wait) const;
    void send_teardown(std::shared_ptr<httprtsp::connection>& connection, bool wait) const;

    // The records that carry the whole SDP text: the endpoint's two and the announcements'.
    enum class sdp_record { http_get = 0, rtsp_describe = 1, announce = 2 };
    // True when sdp differs from the text this record last carried for the port, which it
    // then remembers: the description is logged once per change, not once per request or
    // receiver. The caller holds the device mutex.
    bool sdp_record_due(sdp_record record, unsigned port, const std::string& sdp) const;

    // Read access; the caller holds the device mutex.
    std::uint32_t session_id() const { return id_; }
    std::int32_t session_state() const { return state_code_; }
    // Whether the source streams now (state 2): what a receiver can take from it.
    bool streaming() const { return state_code_ == 2; }
    // A source in an error state (any negative code) is advertised nowhere: no DNS-SD name,
    // no SAP announcement, and its SDP is not served. An auto-unicast source without a
    // receiver has no destination yet (-105): that is its waiting state, not an error, and
    // the description a receiver asks for is what gives it one.
    bool advertisable() const { return state_code_ >= 0 || (auto_unicast_ && state_code_ == -105); }
    // What an HTTP GET is given a description of: a source switched on and in no error
    // state. A switched-off one sends nothing and has no file to give (the NMOS sender's
    // manifest and transport file say so alike); RTSP still describes it without media, so
    // that its receivers let go.
    bool describable_over_http() const { return enabled_ && state_code_ >= 0; }
    // What a DESCRIBE is given a description of: an advertisable source, and an
    // auto-unicast one whose stream to its receiver failed (-99), which the next receiver
    // takes over; one receiver the source never reached locks no other out.
    bool describable_over_rtsp() const { return advertisable() || (auto_unicast_ && state_code_ == -99); }
    // Whether the device can send the stream to this receiver's RTP port (auto-unicast).
    virtual bool unicast_port_supported(std::uint16_t /*port*/) const { return true; }
    const std::string& session_name() const { return name_; }
    bool enabled() const { return enabled_; }
    const std::string& get_io() const { return io_; }
    EOutputPorts output_ports() const { return EOutputPorts(output_ports_); }
    // s_empty for a port index beyond the device's ports.
    const std::string& get_address(unsigned port) const;
    bool get_address_user_defined(unsigned port) const;
    bool auto_unicast_mode() const { return auto_unicast_; }
    const std::vector<int>& channel_map() const { return map_; }
    const client_list& rtsp_clients() const { return rtsp_clients_; }

    // Withdraws the DNS-SD names of a source in an error state, and registers them again
    // once it has left it (enabled and named). A derived source calls it whenever its state
    // code settled; the caller holds the device mutex.
    void update_advertisement();

protected:
    // The checks of configure; the caller holds the device mutex.
    void check_configuration(const Value& value, const std::string& at, const std::string& own_path,
                             bool creation) const;

    standard_device& device_;
    bool enabled_ = true;
    std::uint32_t id_ = 0;  // set by the derived source's constructor
    std::int32_t state_code_ = 0;
    std::string io_;
    int output_ports_ = output_port_0;
    std::string name_;
    std::vector<std::string> addresses_;       // one per port
    std::vector<bool> address_user_defined_;  // one per port
    bool auto_unicast_;
    std::string codec_;
    std::uint8_t ttl_ = 15;
    std::uint8_t payload_type_ = 96;
    std::uint8_t dscp_;
    bool refclk_ptp_traceable_ = false;
    std::uint32_t frame_size_ = 0;
    std::vector<int> map_;
    client_list rtsp_clients_;
    std::vector<boost::any> registrations_;              // one per port
    std::vector<std::shared_ptr<sap::service>> sap_;  // one per port when SAP is on

private:
    // The device's ownership, when a shared pointer owns it: a holder may keep a source past
    // its device's end, and the device mutex is gone then.
    std::weak_ptr<const void> owner_;

    // The port the output ports value names, or -1 (both ports, or no such port).
    int output_port() const;
    // Drops receivers whose connection has closed without telling its handler.
    void prune_closed_clients();
    // Removes the receiver at index: auto-unicast's last one ends the stream; the hook follows.
    void drop_client(std::size_t index);

    // (record, port) -> hash of the SDP text last logged by that record.
    mutable std::map<std::pair<int, unsigned>, std::size_t> logged_sdp_;

    // Counts registrations and withdrawals, so that outcomes of replaced registrations are
    // ignored when they arrive late.
    std::uint64_t registration_generation_ = 0;
};

}  // namespace device
