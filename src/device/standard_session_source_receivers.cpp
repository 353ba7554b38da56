// The receivers that described the session over RTSP: joining and leaving, auto-unicast's
// destination, and the ANNOUNCE/TEARDOWN they get, with the SAP announcements alongside.
#include "device/standard_session_source.h"

#include <functional>

#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"
#include "device/stream_destination.h"
#include "httprtsp/connection.h"
#include "httprtsp/request.h"
#include "sap/services.h"
#include "tools/log.h"

namespace device {

using namespace source_internal;

// Keeps the receivers that asked for the session over RTSP and sends them an ANNOUNCE when its
// description changes. They join through add_rtsp_client and normally leave through drop_client,
// and both report to the on_source_rtsp_client hooks. With auto_unicast_ set, the latest receiver
// also decides where the stream goes, so a join or the last leave can stop or start the source and
// rewrite addresses_. The list is changed under the device mutex, which nested calls take again,
// so that mutex has to be recursive.
std::string standard_session_source::CRTSPClient::get_unicast_address() const {
    if (unicast_port == 0 || !connection || connection->closed()) return std::string();
    return stream_destination::of(connection->remote_address(), unicast_port).text(true);
}

// Both refusals come before the list is touched. Auto-unicast needs the receiver's port because
// without it there is no destination to send to.
bool standard_session_source::add_rtsp_client(std::shared_ptr<httprtsp::connection>& connection,
                                              std::uint16_t unicast_port) {
    if (!connection || connection->closed()) {
        RV_LOG_LIMITED(log_warning, "connection closed!\n");
        return false;
    }
    if (auto_unicast_ && unicast_port == 0) {
        RV_LOG_LIMITED(log_warning, "auto unicast mode: client doesn't provide unicast_port -> refused\n");
        return false;
    }
    lock_type lock(device_.device_mutex());
    CRTSPClient added{connection, unicast_port};
    if (!auto_unicast_) {
        // The same connection is the same receiver: a repeated DESCRIBE replaces its entry
        // instead of growing the list (and the ANNOUNCEs it gets) without end. Closed
        // connections are pruned only when a new one joins: each leaves through its close
        // notice anyway, and a client describing again and again pays no scan of them.
        bool replaced = false;
        for (auto& c : rtsp_clients_) {
            if (c.connection != connection) continue;
            // This removal pairs with the added report at the end, so a repeated DESCRIBE keeps
            // the hooks in balance.
            on_source_rtsp_client_Removed(connection->remote_address(), connection->remote_port());
            c = added;
            replaced = true;
            break;
        }
        if (!replaced) {
            prune_closed_clients();
            rtsp_clients_.push_back(added);
        }
    } else {
        // Pruning has to come first: if it drops the last receiver, drop_client stops the stream
        // and clears addresses_, which would wipe a new address set before it. The list is then
        // empty, same stays false and the stream is started afresh.
        prune_closed_clients();
        const int out = output_port();
        const std::string address = added.get_unicast_address();
        // When true, the stream already goes where this receiver wants it and runs on without stop
        // or start. With the first entry on port 0 and the new connection on port 1 they differ,
        // and the stream restarts.
        bool same = false;
        if (!rtsp_clients_.empty()) {
            try {
                const CRTSPClient& first = rtsp_clients_.front();
                same = first.connection->port_id == connection->port_id && first.get_unicast_address() == address;
            } catch (const std::exception&) {
                same = false;
            }
        }
        // The new address goes in after the stop and before the texts below are built, so
        // displaced receivers are told of the new destination.
        if (!same) {
            stop();
            if (out >= 0) addresses_[out] = address;
        }
        if (!rtsp_clients_.empty()) {
            std::vector<std::string> sdps;
            for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
            for (auto& c : rtsp_clients_) {
                try {
                    const unsigned p = c.connection->port_id;
                    // Queued only: waiting here would hold the device mutex on a peer.
                    if (!(p == connection->port_id && c.get_unicast_address() == address))
                        send_announce(c.connection, p < sdps.size() ? sdps[p] : std::string(), false);
                    on_source_rtsp_client_Removed(c.connection->remote_address(), c.connection->remote_port());
                } catch (const std::exception&) {
                    RV_LOG_LIMITED(log_error, "Exception\n");
                }
            }
            rtsp_clients_.clear();
        }
        rtsp_clients_.push_back(added);
        if (!same) {
            start();
            RV_LOG_LIMITED(log_info, "start(new address= %s)\n", out >= 0 ? addresses_[out].c_str() : "");
        }
    }
    on_source_rtsp_client_Added(connection->remote_address(), connection->remote_port());
    return true;
}

// The caller holds the device mutex and passes a valid index. In auto-unicast mode the last
// receiver to leave takes the destination with it; otherwise the stream runs on.
void standard_session_source::drop_client(std::size_t index) {
    // A copy, because the erase destroys the entry while the final report still needs its
    // connection.
    const CRTSPClient gone = rtsp_clients_[index];
    rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(index));
    if (auto_unicast_ && rtsp_clients_.empty()) {
        const int out = output_port();
        const std::string was = out >= 0 ? addresses_[out] : std::string();
        for (auto& a : addresses_) a.clear();
        stop();
        // The announcement named the receiver that left: withdrawn until another comes.
        publish_sdp();
        publish_state();
        RV_LOG_LIMITED(log_info, "stop(from address: %s)\n", was.c_str());
    }
    on_source_rtsp_client_Removed(gone.connection->remote_address(), gone.connection->remote_port());
}

void standard_session_source::prune_closed_clients() {
    for (std::size_t i = 0; i < rtsp_clients_.size();) {
        // No step forward after a drop, as the erase moves the next entry into slot i. With A and
        // B closed and C open, i stays 0 for both drops and becomes 1 after C.
        if (rtsp_clients_[i].connection->closed())
            drop_client(i);
        else
            ++i;
    }
}

// Matches the connection object itself, not its address. One match is enough, since a repeated
// DESCRIBE replaces its entry instead of adding a second.
void standard_session_source::remove_rtsp_client(std::shared_ptr<httprtsp::connection>& connection) {
    lock_type lock(device_.device_mutex());
    for (std::size_t i = 0; i < rtsp_clients_.size(); ++i) {
        if (rtsp_clients_[i].connection == connection) {
            drop_client(i);
            break;
        }
    }
    prune_closed_clients();
}

void standard_session_source::remove_all_rtsp_client() {
    lock_type lock(device_.device_mutex());
    while (!rtsp_clients_.empty()) {
        // A copy that outlives the entry: remove_rtsp_client takes a reference, and one into the
        // list would dangle after the erase. Every pass removes at least the front entry, so the
        // loop ends.
        std::shared_ptr<httprtsp::connection> connection = rtsp_clients_.front().connection;
        remove_rtsp_client(connection);
    }
}

// Settles addresses, flags and the receiver list, but calls neither start nor stop itself.
// Switching on picks a destination from the receivers already listed; switching off picks a
// multicast group.
void standard_session_source::set_auto_unicast_mode(bool on) {
    if (on == auto_unicast_) return;
    lock_type lock(device_.device_mutex());
    auto_unicast_ = on;
    const int out = output_port();
    if (on) {
        // Addresses the user set go too, with their flags, so switching off later picks a group
        // unless an address was set in between.
        for (unsigned p = 0; p < addresses_.size(); ++p) {
            addresses_[p].clear();
            address_user_defined_[p] = false;
        }
        // Receivers whose connection closed are not taken as the destination.
        for (std::size_t i = 0; i < rtsp_clients_.size();) {
            // Erased here rather than through prune_closed_clients: auto_unicast_ is already set,
            // so drop_client would stop the source and publish once the list ran empty.
            if (rtsp_clients_[i].connection->closed()) {
                const CRTSPClient gone = rtsp_clients_[i];
                rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(i));
                on_source_rtsp_client_Removed(gone.connection->remote_address(), gone.connection->remote_port());
            } else {
                ++i;
            }
        }
        if (rtsp_clients_.empty()) return;
        if (out >= 0) {
            // The first receiver in list order that is on the output port and has a unicast
            // address becomes the destination.
            for (auto& c : rtsp_clients_) {
                const std::string a = c.get_unicast_address();
                if (c.connection->port_id == unsigned(out) && !a.empty()) {
                    addresses_[out] = a;
                    break;
                }
            }
        }
        std::vector<std::string> sdps;
        for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
        for (std::size_t i = 0; i < rtsp_clients_.size();) {
            CRTSPClient& c = rtsp_clients_[i];
            // Receivers that match the destination stay, and there may be several; the others are
            // sent the new text and leave the list.
            if (out >= 0 && c.connection->port_id == unsigned(out) && c.get_unicast_address() == addresses_[out]) {
                ++i;
                continue;
            }
            try {
                const unsigned p = c.connection->port_id;
                send_announce(c.connection, p < sdps.size() ? sdps[p] : std::string(), false);
                on_source_rtsp_client_Removed(c.connection->remote_address(), c.connection->remote_port());
                // Erased last, because c refers into the list. If a step before it throws, the
                // entry stays and i moves on, so the loop still ends.
                rtsp_clients_.erase(rtsp_clients_.begin() + std::ptrdiff_t(i));
            } catch (const std::exception&) {
                RV_LOG_LIMITED(log_error, "exception!! \n");
                ++i;
            }
        }
    } else if (out >= 0 && !address_user_defined_[out]) {
        // The result is empty when no group is free on the port.
        addresses_[out] = get_new_multicast_address(unsigned(out));
    }
}

// Copies what it needs under the mutex and gives up its own hold before sending. The copied
// entries share ownership of their connections, so one removed meanwhile stays valid here.
void standard_session_source::publish_sdp() const {
    client_list clients;
    std::string name;
    std::int32_t state = 0;
    std::vector<std::string> sdps;
    std::vector<bool> sdp_due;  // per port: its text is logged with the next announcement
    {
        lock_type lock(device_.device_mutex());
        clients = rtsp_clients_;
        name = name_;
        state = state_code_;
        for (unsigned p = 0; p < number_of_if_ports(); ++p) sdps.push_back(get_sdp(p, false));
        sdp_due.assign(sdps.size(), false);
        for (const auto& c : clients) {
            const unsigned p = c.connection->port_id;
            // Asked until it says yes and then no more for that port, because asking also records
            // the text. With two receivers on port 0 and a new text, the first call returns true;
            // a second would return false and wipe the mark.
            if (p < sdps.size() && !sdp_due[p]) sdp_due[p] = sdp_record_due(sdp_record::announce, p, sdps[p]);
        }
    }
    // A receiver told of the new text reads no description from before it (when this runs
    // inside a hold that changed it).
    if (!clients.empty()) device_.device_mutex().changed();
    static const std::string none;
    for (auto& c : clients) {
        try {
            if (c.connection->closed()) continue;
            const unsigned p = c.connection->port_id;
            const std::string& sdp = p < sdps.size() ? sdps[p] : none;
            // The text once per change, not once per receiver.
            if (p < sdp_due.size() && sdp_due[p]) {
                sdp_due[p] = false;
                RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\nSDP:\n%s\n\n", name.c_str(),
                               c.connection->remote_addr_to_string().c_str(), sdp.c_str());
            } else {
                RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\n", name.c_str(),
                               c.connection->remote_addr_to_string().c_str());
            }
            auto request = std::make_shared<httprtsp::request>("ANNOUNCE", "", "RTSP/1.0");
            request->content(sdp);
            c.connection->send_message(request);
        } catch (const std::exception&) {
            // That receiver has gone meanwhile; the others still get theirs.
        }
    }
    if (sap_.empty()) return;
    lock_type lock(device_.device_mutex());
    for (std::size_t p = 0; p < sap_.size(); ++p) {
        if (!sap_[p]) continue;
        try {
            // Only state code 2 with a non-empty text is announced over SAP. Any other case cleans
            // the port's announcement, which drop_client relies on after its stop.
            if (state == 2 && p < sdps.size() && !sdps[p].empty())
                sap_[p]->reset(name, sdps[p]);
            else
                sap_[p]->clean();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source(%s): SAP announcement on port %u failed: %s\n", name.c_str(), unsigned(p),
                   e.what());
        }
    }
}

// An empty sdp is still sent, as an ANNOUNCE without content; callers pass one when the
// connection's port has no text.
void standard_session_source::send_announce(std::shared_ptr<httprtsp::connection>& connection, const std::string& sdp,
                                            bool wait) const {
    if (!connection || connection->closed()) return;
    if (sdp_record_due(sdp_record::announce, connection->port_id, sdp))
        RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\nSDP:\n%s\n\n", name_.c_str(),
                       connection->remote_addr_to_string().c_str(), sdp.c_str());
    else
        RV_LOG_LIMITED(log_info, "\tsend announce from source(%s) to client(%s)\n", name_.c_str(),
                       connection->remote_addr_to_string().c_str());
    auto request = std::make_shared<httprtsp::request>("ANNOUNCE", "", "RTSP/1.0");
    request->content(sdp);
    connection->send_message(request);
    if (wait) connection->wait_all_messages_sent();
}

void standard_session_source::send_teardown(std::shared_ptr<httprtsp::connection>& connection, bool wait) const {
    if (!connection || connection->closed()) return;
    RV_LOG_LIMITED(log_info, "\tsend teardown from source(%s) to client(%s)\n\n", name_.c_str(),
                   connection->remote_addr_to_string().c_str());
    connection->send_message(std::make_shared<httprtsp::request>("TEARDOWN", "", "RTSP/1.0"));
    if (wait) connection->wait_all_messages_sent();
}

// Compares the text's hash with the last one kept for this record and port, then keeps the new
// one. Texts A, A, B, A give true, false, true, true, as only the latest is remembered. Two texts
// with equal hashes count as one, which here only leaves the SDP out of the log; the request still
// carries it.
bool standard_session_source::sdp_record_due(sdp_record record, unsigned port, const std::string& sdp) const {
    const std::size_t hash = std::hash<std::string>()(sdp);
    auto [it, added] = logged_sdp_.emplace(std::make_pair(static_cast<int>(record), port), hash);
    if (added) return true;
    if (it->second == hash) return false;
    it->second = hash;
    return true;
}

}  // namespace device
