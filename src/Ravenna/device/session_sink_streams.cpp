// The sink's streams with the driver: one record per port built from the description, the
// multicast membership it needs, and their removal.
#include "Ravenna/device/session_sink_base.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "Ravenna/device/IGMP.h"
#include "Ravenna/device/device_base.h"
#include "Ravenna/device/session_sink_internal.h"
#include "httprtsp/server.h"
#include "sdp/connection.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

using namespace sink_detail;

bool session_sink_base::port_address(unsigned port, std::string& address) const {
    // An exception from the lookup or the endpoint ends here as false with an empty address.
    // build_record() then leaves the RTCP source address unset and carries on, so a missing server
    // does not refuse the stream.
    try {
        address = tools::resolver::get<httprtsp::server>(port)->local_endpoint().address().to_string();
        return true;
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): no address for port %u: %s\n", source_.c_str(), port, e.what());
        address.clear();
        return false;
    }
}

// Replaces the sink's streams as a whole: build all records, join all groups, remove the old
// streams, take the outputs over, then hand the records to the driver. A false result leaves the
// sink without new streams, and the old ones have been asked to go as well. With both ports in
// use, media 0 feeds port 0 and media 1 feeds port 1, so a description with a single media is
// refused.
bool session_sink_base::add_stream(const std::string& stream_name, const sdp::session_description& sdp) {
    std::vector<std::pair<unsigned, unsigned>> ports;  // (port, media index)
    if (input_ports() == input_ports_both)
        ports = {{0u, 0u}, {1u, 1u}};
    else
        ports = {{unsigned(input_ports()), 0u}};
    // Everything the description or this device can refuse is checked, and the groups
    // joined, before anything is handed over or taken from another sink: a sink whose
    // stream cannot be set up leaves a playing one alone.
    std::vector<TRTP_stream_info> records(ports.size());
    std::vector<IGMP_join_info> joins(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (!build_record(ports[i].first, ports[i].second, stream_name, sdp, records[i], joins[i])) {
            remove_stream();
            return false;
        }
    std::size_t joined = 0;
    // Stops at the first group that fails, so joined is both the count of held memberships and the
    // index of the failure. If port 1 fails, joined is 1 and just port 0 is given back.
    for (; joined < ports.size(); ++joined)
        if (!join(ports[joined].first, joins[joined])) break;
    if (joined < ports.size()) {
        // The records of the new memberships are passed in, because join_infos_ still describes
        // the old ones, which remove_stream() leaves by itself.
        for (std::size_t i = 0; i < joined; ++i) leave(ports[i].first, joins[i]);
        remove_stream();
        return false;
    }
    // The new memberships are held: leaving the old ones drops no group both use.
    remove_stream();
    take_outputs();
    bool ok = true;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const unsigned port = ports[i].first;
        // After one refusal the remaining ports are not offered to the driver and their
        // memberships are left right here. Ports already accepted have their membership in
        // join_infos_, so the remove_stream() below gives up both stream and group.
        if (ok && hand_to_driver(port, records[i])) {
            join_infos_[port] = joins[i];
            // One value serves the whole sink: with two ports the delay of the last accepted
            // record stands.
            computed_playout_delay_ = records[i].playout_delay;
        } else {
            ok = false;
            leave(port, joins[i]);
        }
    }
    if (!ok) remove_stream();
    return ok;
}

void session_sink_base::take_outputs() {
    std::vector<std::pair<std::shared_ptr<session_sink_base>, int>> takeover;
    // The list is emptied before the calls, so a takeover happens once even if one of them comes
    // back to this sink. A sink that has lost its stream since it was listed is passed over.
    takeover.swap(takeover_);
    for (auto& t : takeover)
        if (t.first->holds_stream()) t.first->give_outputs_to(*this, t.second);
}

// Translates media m of the description into the driver's record for one port, and names the group
// to join. It changes no member, so add_stream() can run it for all ports before touching a
// playing stream. On false both output arguments may be half filled and must not be used.
bool session_sink_base::build_record(unsigned port, unsigned m, const std::string& stream_name,
                                      const sdp::session_description& sdp, TRTP_stream_info& record,
                                      IGMP_join_info& join_info) const {
    if (m >= sdp.media.size() || !sdp.media[m] || port >= stream_handles_.size()) {
        RV_LOG(log_error, "media_descriptor[%u] missing\n", m);
        return false;
    }
    const sdp::media_description& media = *sdp.media[m];

    record = TRTP_stream_info{};
    set_stream_name(&record, stream_name.c_str());
    const char* name = record.stream_name;  // the name as the driver gets it

    const std::uint32_t frame = rv_device_.get_frame_size();
    std::uint64_t delay = 0;
    unsigned fixed = 0;
    // The first source that applies wins: the sink's own delay, the device's fixed one, the
    // description's framecount, then two frames. With a frame of 64, an own delay of 100 is raised
    // to 128, and a framecount maximum of 256 gives 512.
    if (delay_ != 0) {
        delay = std::max<std::uint64_t>(delay_, 2ull * frame);
    } else if (rv_device_.get_fixed_sink_playout_delay(fixed)) {
        delay = fixed;
    } else if (auto framecount = find_valid<sdp::framecount_attribute>(media.attributes, "framecount")) {
        delay = 2 * std::max<std::uint64_t>(frame, framecount->max_frames);
        RV_LOG(log_info, "Sink %s: Playout delay compute from sdp.framecount = %lu\n", name, (unsigned long)delay);
    } else {
        delay = 2ull * frame;
        RV_LOG(log_error, "Sink %s: sdp.framecount and/or sdp.ptime attribute are missing. Playout delay is set to = %u\n",
               name, unsigned(delay));
    }
    // The product is formed in signed 64 bits and added modulo 2^64, so a negative product
    // shortens the delay: 512 with a product of -64 gives 448.
    if (!rv_device_.sinks_safety_playout_delay_auto())
        delay += std::uint64_t(std::int64_t(rv_device_.sinks_safety_playout_delay_at_1FS()) *
                               std::int64_t(ConvertSamplingRate2nFS(rv_device_.get_sampling_rate())));
    record.playout_delay = std::uint32_t(delay);
    RV_LOG(log_info, "Sink %s; Playout delay = %u\n", name, unsigned(record.playout_delay));

    const std::shared_ptr<standard_network> network = rv_device_.network();
    record.vlan_tagged = network && network->is_802_1Q() ? 1 : 0;
    record.vlan_id = std::uint16_t(network ? network->get_vlan_id(port) : 0);
    record.if_port_id = port;
    record.frame_size = frame;

    std::string own;
    std::uint32_t own_ip = 0;
    if (port_address(port, own) && ConvertIP(own, own_ip)) record.rtcp_src_ip = own_ip;

    std::shared_ptr<sdp::connection> connection = media.connection;
    if (!connection && m + 1 == sdp.media.size()) connection = sdp.connection;
    const std::string group = connection ? connection->address_without_ttl() : std::string();
    std::uint32_t dest_ip = 0;
    if (!ConvertIP_Strict(group, dest_ip)) {
        RV_LOG(log_error, "RTP Sink Stream %s: destination address (%s) invalid\n", name, group.c_str());
        return false;
    }
    record.dest_ip = dest_ip;

    std::uint16_t udp_port = 0;
    if (!read_leading_u16(media.port, "/", udp_port)) {
        RV_LOG(log_error, "RTP Sink Stream %s: port (%s) invalid\n", name, media.port.c_str());
        return false;
    }
    record.udp_dest_port = udp_port;

    std::uint16_t rtcp_port = 0;
    if (auto rtcp = find_valid<sdp::attribute>(media.attributes, "rtcp")) {
        // RFC 3605: "port [nettype addrtype address]"; the address is not used.
        if (!read_leading_u16(rtcp->value(), " \t", rtcp_port)) {
            RV_LOG(log_error, "RTP Sink Stream %s: rtcp attribute (%s) invalid\n", name, rtcp->value().c_str());
            return false;
        }
    } else if (rv_device_.is_RTCP_enabled()) {
        // Port 5004 gives 5005. Port 65535 wraps to 0, and the test below then leaves the RTCP
        // ports unset, just as it does for an rtcp attribute of 0. An rtcp attribute counts even
        // when the device has RTCP switched off.
        rtcp_port = std::uint16_t(udp_port + 1);
    }
    if (rtcp_port != 0) {
        record.rtcp_src_port = rtcp_port;
        record.rtcp_dest_port = rtcp_port;
    }

    if (auto udp_src = find_valid<sdp::attribute>(media.attributes, "udp-src")) {
        std::uint16_t src_port = 0;
        if (!read_u16(udp_src->value(), src_port)) {
            RV_LOG(log_error, "RTP Sink Stream %s: udp-src attribute (%s) invalid\n", name, udp_src->value().c_str());
            return false;
        }
        // A port of 0 names none and leaves the record's initial value; text that does not read
        // refuses the stream.
        if (src_port != 0) record.udp_src_port = src_port;
    }

    std::uint16_t format = 0;
    if (!read_u16(media.format, format)) {
        RV_LOG(log_error, "RTP Sink Stream %s: payload type (%s) invalid\n", name, media.format.c_str());
        return false;
    }
    record.payload_type = std::uint8_t(format & 0xFF);

    // sync-time takes precedence over mediaclk; with neither, the offset keeps its initial value.
    if (auto sync = find_valid<sdp::sync_time_attribute>(media.attributes, "sync-time")) {
        record.rtp_timestamp_offset = std::uint32_t(sync->sync_time);
        RV_LOG(log_info, "RTP time stamp offset from sync_time attribute = %u\n", unsigned(record.rtp_timestamp_offset));
    } else if (auto clock = find_valid<sdp::AES67_mediaclk_attribute>(media.attributes, "mediaclk")) {
        record.rtp_timestamp_offset = std::uint32_t(clock->offset);
        RV_LOG(log_info, "RTP time stamp offset from mediaclk attribute = %u\n", unsigned(record.rtp_timestamp_offset));
    }

    const auto rtpmap = first_rtpmap(media);
    if (!rtpmap) {
        RV_LOG(log_error, "rtpmap attribute not found\n");
        return false;
    }
    std::uint32_t rate = 0;
    if (!read_rate(rtpmap->clock_rate, rate)) {
        RV_LOG(log_error, "RTP Sink Stream %s: clock rate (%s) invalid\n", name, rtpmap->clock_rate.c_str());
        return false;
    }
    record.sampling_rate = rate;
    if (!set_codec(&record, rtpmap->encoding.c_str())) {
        RV_LOG(log_error, "Codec %s invalid\n", rtpmap->encoding.c_str());
        return false;
    }
    record.is_source = 0;
    record.session_id = id_;

    // Must come before the routing loops, because the first one writes an entry for each element
    // of map_ without a bound of its own.
    if (map_.size() > rtp_stream::max_channels) {
        RV_LOG(log_error, "Too many channels %u > %u\n", unsigned(map_.size()), unsigned(rtp_stream::max_channels));
        return false;
    }
    const unsigned channels = channels_of(*rtpmap);
    record.channels = std::uint8_t(channels & 0xFF);
    RV_LOG(log_info, "Routing %s\n", name);
    const std::uint32_t offset = get_io_output_offset_map();
    for (std::size_t i = 0; i < map_.size(); ++i) set_routing(&record, std::uint32_t(i), std::uint32_t(map_[i]) + offset);
    // Channels the description has beyond the sink's map are marked as unrouted. With 8 channels
    // and a map of 2, entries 2 to 7 get not_routed.
    for (std::size_t i = map_.size(); i < channels && i < rtp_stream::max_channels; ++i)
        set_routing(&record, std::uint32_t(i), rtp_stream::not_routed);

    if (!is_valid(&record)) {
        RV_LOG(log_error, "Stream is not valid\n");
        return false;
    }

    if (is_multicast(group)) {
        std::string source;
        // The filter's source is used just when the filter names this very group; otherwise the
        // address from the origin line stands in. Without either the stream is refused, even when
        // SSM is off and the join would not use the source.
        if (auto filter = find_valid<sdp::source_filter_attribute>(media.attributes, "source-filter")) {
            if (filter->dest_address == group)
                source = filter->src_address;
            else
                RV_LOG(log_error, "destination address (%s) in source_filter attribute is invalid; should be %s\n",
                       filter->dest_address.c_str(), group.c_str());
        }
        if (source.empty()) {
            RV_LOG(log_warning, "Not found valid source-filter attribute; we'll use address from origin\n");
            if (sdp.origin) source = sdp.origin->unicast_address;
        }
        if (source.empty()) {
            RV_LOG(log_error, "RTP Sink Stream %s: source address missing\n", name);
            return false;
        }
        join_info = IGMP_join_info{rv_device_.sinks_SSM(), group, source};
    } else {
        // An empty join_info marks a unicast destination; join() and leave() report success for it
        // without any IGMP call.
        join_info = IGMP_join_info{};
    }
    return true;
}

bool session_sink_base::join(unsigned port, const IGMP_join_info& info) const {
    if (info.empty()) return true;
    bool joined = false;
    // The resolver and the join may throw; the exception becomes false, so add_stream() can give
    // back the groups joined before this one.
    try {
        std::shared_ptr<CIGMP> igmp = tools::resolver::get<CIGMP>(port);
        joined = info.SSM ? igmp->Join_SSM_MulticastGroup(info.group, info.source) : igmp->JoinMulticastGroup(info.group);
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): join of %s failed: %s\n", source_.c_str(), info.group.c_str(), e.what());
    }
    return joined;
}

// The handle is the mark of a live stream: 0 means none, and the status update and the removal
// skip such ports.
bool session_sink_base::hand_to_driver(unsigned port, TRTP_stream_info& record) {
    unsigned long handle = 0;
    rv_device_.refresh_read_copies_if_told();
    if (rv_device_.add_RTPStream(record, handle)) {
        stream_handles_[port] = handle;
        return true;
    }
    RV_LOG(log_error, "unable to add the RTP Sink Stream %s\n", record.stream_name);
    stream_handles_[port] = 0;
    return false;
}

// Forgets the membership whatever the result, so a second removal of the port does not leave the
// group again.
bool session_sink_base::leave(unsigned port) {
    const bool left = leave(port, join_infos_[port]);
    join_infos_[port] = IGMP_join_info{};
    return left;
}

bool session_sink_base::leave(unsigned port, const IGMP_join_info& info) const {
    if (info.empty()) return true;
    bool left = false;
    try {
        std::shared_ptr<CIGMP> igmp = tools::resolver::get<CIGMP>(port);
        left = info.SSM ? igmp->Leave_SSM_MulticastGroup(info.group, info.source)
                        : igmp->LeaveMulticastGroup(info.group);
    } catch (const std::exception& e) {
        RV_LOG(log_error, "sink(%s): leave of %s failed: %s\n", source_.c_str(), info.group.c_str(), e.what());
    }
    return left;
}

// Returns false for a port without a stream. If the driver refuses the removal, the handle stays
// so that a later call can try again, though the group has been left by then. Removing one port
// also sets the sink-wide rtp_state_ and playout delay back.
bool session_sink_base::private_remove_stream(unsigned port) {
    if (port >= stream_handles_.size() || stream_handles_[port] == 0) return false;
    leave(port);
    rv_device_.refresh_read_copies_if_told();
    const bool removed = rv_device_.remove_RTPStream((unsigned long)stream_handles_[port]);
    if (removed) stream_handles_[port] = 0;
    stream_status_[port] = CRTP_stream_status{};
    rtp_state_ = 2;
    computed_playout_delay_ = 0;
    return removed;
}

bool session_sink_base::remove_stream() {
    bool all = true;
    // The call stands before the && so that a failure on one port does not spare the next. A port
    // that had no stream makes the result false too, so false alone does not tell that a removal
    // failed.
    for (unsigned port = 0; port < stream_handles_.size(); ++port) all = private_remove_stream(port) && all;
    return all;
}

}  // namespace device
