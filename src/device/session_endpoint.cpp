// The device's HTTP/RTSP session endpoint: receivers fetch a source's SDP as a file over
// HTTP, or describe it over RTSP and so become its RTSP receivers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <tomcrypt.h>

#include "device/standard_device.h"
#include "httprtsp/connection.h"
#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/uri.h"
#include "sdp/session_description.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {

namespace {

using lock_type = boost::unique_lock<device_mutex_type>;

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Decimal digits only, within max; false otherwise.
bool parse_decimal(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + std::uint64_t(c - '0');
        if (n > max) return false;
    }
    out = n;
    return true;
}

// A quoted-string for the attachment's file name; the name has no control characters
// (refused when configured), quotes and backslashes are escaped.
std::string quoted_filename(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + ".sdp\"";
}

// The session identifier of a Session header: what comes before its parameters (";timeout=").
std::string session_id(const std::string& value) {
    const auto end = value.find(';');
    std::string id = value.substr(0, end);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    return id;
}

// RFC 2326 wants a session id chosen at random, of at least eight octets. The endpoint keeps
// no table of sessions: the id is a keyed hash of the connection, the same for each of its
// requests, and no other peer can work it out.
std::string rtsp_session_id(const httprtsp::connection& connection) {
    static const std::array<unsigned char, 32> key = [] {
        std::random_device device;
        std::array<unsigned char, 32> k{};
        for (std::size_t i = 0; i < k.size(); i += 4) {
            const unsigned v = device();
            for (std::size_t j = 0; j < 4; ++j) k[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
        return k;
    }();
    const auto who = reinterpret_cast<std::uintptr_t>(&connection);
    const std::uint32_t address = connection.remote_address();
    const std::uint16_t port = connection.remote_port();
    unsigned char data[sizeof who + sizeof address + sizeof port];
    std::memcpy(data, &who, sizeof who);
    std::memcpy(data + sizeof who, &address, sizeof address);
    std::memcpy(data + sizeof who + sizeof address, &port, sizeof port);
    hash_state state;
    unsigned char digest[32];
    sha256_init(&state);
    sha256_process(&state, key.data(), key.size());
    sha256_process(&state, data, sizeof data);
    sha256_done(&state, digest);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < 8; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 15];
    }
    return id;
}

// What one interface port of a source streams, as the description it gives there says.
struct stream_transport {
    std::uint32_t destination = 0;  // first octet most significant
    std::uint16_t port = 0;
    std::uint64_t ttl = 0;  // 0: none given
    bool multicast = false;
    bool rtcp = false;

    // The Transport header of a SETUP's answer (RFC 2326 12.39).
    std::string to_string() const {
        const std::string ports = std::to_string(port) + (rtcp ? "-" + std::to_string(port + 1) : std::string());
        const std::string host = boost::asio::ip::address_v4(destination).to_string();
        if (!multicast) return "RTP/AVP;unicast;destination=" + host + ";client_port=" + ports;
        std::string text = "RTP/AVP;multicast;destination=" + host + ";port=" + ports;
        if (ttl != 0) text += ";ttl=" + std::to_string(ttl);
        return text;
    }
};

// False when the text describes no stream for the port (none yet, or not streaming there).
bool read_stream_transport(const std::string& text, unsigned if_port, bool rtcp, stream_transport& out) {
    if (text.empty()) return false;
    sdp::session_description_ptr sdp;
    try {
        sdp = sdp::session_description::parse(text);
    } catch (const std::exception&) {
        return false;
    }
    if (!sdp || sdp->media.empty()) return false;
    // Both ports sending: one media section per port, in port order.
    const std::size_t index = sdp->media.size() > 1 && if_port < sdp->media.size() ? if_port : 0;
    const auto& media = sdp->media[index];
    const auto c = sdp->media_connection(index);
    if (!c || !media) return false;
    const std::string& address = c->address;
    const auto slash = address.find('/');
    boost::system::error_code ec;
    const auto host = boost::asio::ip::make_address_v4(address.substr(0, slash), ec);
    std::uint64_t port = 0, ttl = 0;
    if (ec || !parse_decimal(media->port.substr(0, media->port.find('/')), 0xFFFF, port) || port == 0) return false;
    out.multicast = host.is_multicast();
    if (out.multicast && slash != std::string::npos) {
        const auto end = address.find('/', slash + 1);
        if (!parse_decimal(address.substr(slash + 1, end == std::string::npos ? end : end - slash - 1), 255, ttl))
            ttl = 0;
    }
    out.destination = host.to_uint();
    out.port = std::uint16_t(port);
    out.ttl = ttl;
    out.rtcp = rtcp && port < 0xFFFF;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at every separator outside double quotes.
std::vector<std::string> split_unquoted(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == separator && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Whether one transport of a request's Transport header (RFC 2326 12.39) is what the stream
// is: RTP/AVP over UDP, delivered as the stream is (multicast unless it says unicast), to be
// played. The client's ports and addresses are not asked for: the answer names those it gets.
bool transport_offered(const std::string& spec, bool multicast) {
    const auto params = split_unquoted(spec, ';');
    const std::string protocol = lower(trimmed(params[0]));
    if (protocol != "rtp/avp" && protocol != "rtp/avp/udp") return false;
    bool wants_multicast = true;
    for (std::size_t i = 1; i < params.size(); ++i) {
        const std::string p = trimmed(params[i]);
        const std::string name = lower(trimmed(p.substr(0, p.find('='))));
        if (name == "unicast") wants_multicast = false;
        if (name == "multicast") wants_multicast = true;
        if (name == "interleaved") return false;
        if (name == "mode" && p.find('=') != std::string::npos) {
            std::string mode = trimmed(p.substr(p.find('=') + 1));
            if (mode.size() >= 2 && mode.front() == '"' && mode.back() == '"') mode = mode.substr(1, mode.size() - 2);
            if (lower(trimmed(mode)) != "play") return false;
        }
    }
    return wants_multicast == multicast;
}

void send(const std::shared_ptr<httprtsp::connection>& connection, const std::shared_ptr<httprtsp::reply>& reply) {
    connection->send_message(reply);
}

// What a URL path names: a source by name or by id, an id that does not read, or nothing
// of the sources (one trailing "/" ignored).
enum source_path_kind { path_other, path_by_name, path_by_id, path_bad_id };

source_path_kind read_source_path(const std::string& path, std::string& name, std::uint32_t& id) {
    std::size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') --end;
    static const std::string by_name = "/by-name/", by_id = "/by-id/";
    if (begins_with(path, by_name.c_str())) {
        if (end < by_name.size()) return path_other;
        name = path.substr(by_name.size(), end - by_name.size());
        return path_by_name;
    }
    if (begins_with(path, by_id.c_str())) {
        std::uint64_t number = 0;
        if (end < by_id.size() || !parse_decimal(path.substr(by_id.size(), end - by_id.size()), 0xFFFFFFFFull, number))
            return path_bad_id;
        id = std::uint32_t(number);
        return path_by_id;
    }
    return path_other;
}

}  // namespace

// One copy of what every source's HTTP description answers, made under the device mutex
// at a count of its changes.
struct standard_device::sdp_copy {
    struct source {
        std::uint32_t id = 0;
        std::string name;
        std::vector<std::string> advertised;
        bool withheld = false;
        bool usable = true;  // its description could be made
        std::vector<std::string> sdps;  // per interface port
        std::vector<bool> not_yet;
    };
    std::uint64_t changes = 0;
    std::vector<source> sources;  // in id order, as the table
};

std::shared_ptr<standard_session_source> standard_device::find_source(int kind, const std::string& name,
                                                                      std::uint32_t id) const {
    lock_type lock(mutex_);
    if (kind == path_by_name) {
        if (auto named = session_source(name)) return named;
        // A receiver that found the source under the alternative DNS-SD name that stands in
        // while another host holds its own.
        for (auto& s : sources_)
            if (s.second->advertised_as(name)) return s.second;
        return nullptr;
    }
    if (kind == path_by_id) {
        auto it = sources_.find(id);
        return it == sources_.end() ? nullptr : it->second;
    }
    return nullptr;
}

std::shared_ptr<standard_session_source> standard_device::session_source_by_path(const std::string& path) const {
    std::string name;
    std::uint32_t id = 0;
    const source_path_kind kind = read_source_path(path, name, id);
    if (kind == path_bad_id) throw std::runtime_error("Could not parse session id in URL path: " + path);
    return find_source(kind, name, id);
}

std::shared_ptr<const standard_device::sdp_copy> standard_device::fresh_sdp_copy() const {
    std::lock_guard<std::mutex> lock(copies_mutex_);
    if (sdp_copy_ && sdp_copy_->changes == mutex_.changes()) return sdp_copy_;
    return nullptr;
}

void standard_device::refresh_read_copies() {
    // The caller holds the device mutex.
    if (!mutex_.may_copy() || fresh_sdp_copy()) return;
    struct wake {
        device_mutex_type& m;
        ~wake() { m.wake_readers(); }
    } reads_waiting{mutex_};
    const unsigned ports = port_count_;
    const std::uint64_t now = mutex_.changes();
    try {
        auto copy = std::make_shared<sdp_copy>();
        copy->changes = now;
        copy->sources.reserve(sources_.size());
        for (const auto& entry : sources_) {
            const standard_session_source& s = *entry.second;
            sdp_copy::source c;
            c.id = entry.first;
            c.name = s.session_name();
            c.advertised = s.advertised_names();
            c.withheld = !s.describable_over_http();
            if (!c.withheld) {
                try {
                    for (unsigned p = 0; p < ports; ++p) {
                        std::string text = s.get_sdp(p, false);
                        c.not_yet.push_back(s.session_state() < 2 && text.find("\nm=") == std::string::npos);
                        c.sdps.push_back(std::move(text));
                    }
                } catch (const std::exception& e) {
                    RV_LOG_LIMITED(4, "source %u: no copy of its description: %s\n", unsigned(entry.first), e.what());
                    c.usable = false;
                }
            }
            copy->sources.push_back(std::move(c));
        }
        std::lock_guard<std::mutex> copies(copies_mutex_);
        sdp_copy_ = std::move(copy);
    } catch (const std::exception& e) {
        // The reads wait for the mutex instead.
        RV_LOG(3, "no copy of the descriptions for the reads: %s\n", e.what());
    }
}

standard_device::sdp_answer standard_device::http_sdp(const std::string& path, unsigned port) const {
    using kind = sdp_answer::kind;
    sdp_answer answer;
    std::string name;
    std::uint32_t id = 0;
    const source_path_kind path_kind = read_source_path(path, name, id);
    if (path_kind == path_other) return answer;  // a web file's: the device is not asked
    if (path_kind == path_bad_id) {
        answer.what = kind::bad_path;
        return answer;
    }
    // Held (a set-up waiting for the driver, say): the copy from before that hold, when no
    // change has ended since, is the device as it is to every reader.
    std::shared_ptr<const sdp_copy> copy;
    lock_type lock;
    if (mutex_.lock_unless([&] { return (copy = fresh_sdp_copy()) != nullptr; }))
        lock = lock_type(mutex_, boost::adopt_lock);
    if (!lock.owns_lock()) {
        {
            const sdp_copy::source* found = nullptr;
            for (const auto& c : copy->sources) {
                if (path_kind == path_by_id ? c.id == id : c.name == name) {
                    found = &c;
                    break;
                }
            }
            if (!found && path_kind == path_by_name && !name.empty())
                for (const auto& c : copy->sources)
                    if (std::find(c.advertised.begin(), c.advertised.end(), name) != c.advertised.end()) {
                        found = &c;
                        break;
                    }
            if (!found) return answer;
            if (found->withheld) {
                answer.what = kind::withheld;
                return answer;
            }
            if (found->usable && port < found->sdps.size()) {
                answer.what = found->not_yet[port] ? kind::not_yet : kind::ok;
                answer.sdp = found->sdps[port];
                answer.name = found->name;
                return answer;
            }
        }
        lock.lock();
    }
    // A read: this hold changes nothing the copies show (the description's version follows
    // its text, which only a change alters).
    mutex_.read_only();
    const std::shared_ptr<standard_session_source> source = find_source(path_kind, name, id);
    if (!source) return answer;
    if (!source->describable_over_http()) {
        answer.what = kind::withheld;
        return answer;
    }
    answer.sdp = source->get_sdp(port, false);
    answer.name = source->session_name();
    // Not set up yet (the device is starting, or the source was just made): its text has no
    // stream to describe yet. A receiver is to ask again, not to take a description without
    // media for a stopped source's.
    if (source->session_state() < 2 && answer.sdp.find("\nm=") == std::string::npos) {
        answer.what = kind::not_yet;
        return answer;
    }
    answer.what = kind::ok;
    answer.log = source->sdp_record_due(standard_session_source::sdp_record::http_get, port, answer.sdp);
    return answer;
}

namespace {
// Set while a held request is answered on the loop for them: it waits for the mutex there.
thread_local bool t_answering_held = false;
}  // namespace

bool standard_device::hand_over_if_held(const std::shared_ptr<httprtsp::connection>& connection,
                                        const std::shared_ptr<const httprtsp::request>& request, lock_type& held) {
    // A stopped work loop (the device going) would never answer what it is handed.
    if (!work_loop_ || work_loop_->stopped() || t_answering_held) {
        held = lock_type(mutex_);
        return false;
    }
    held = lock_type(mutex_, boost::try_to_lock);
    if (held.owns_lock()) return false;
    if (request) connection->hold_requests();
    std::weak_ptr<device> self = shared_from_this();
    boost::asio::post(*work_loop_, [self, connection, request] {
        struct release {
            const std::shared_ptr<httprtsp::connection>& c;
            bool held;
            ~release() {
                t_answering_held = false;
                if (held) c->release_requests();
            }
        } after{connection, request != nullptr};
        t_answering_held = true;
        auto d = std::static_pointer_cast<standard_device>(self.lock());
        if (!d) return;
        try {
            d->handle_request(connection, request);
        } catch (const std::exception& e) {
            RV_LOG_LIMITED(3, "RTSP request not answered: %s\n", e.what());
            if (request) {
                auto reply = std::make_shared<httprtsp::reply>(*request);
                reply->status(httprtsp::reply::internal_server_error, true);
                send(connection, reply);
            }
        }
    });
    return true;
}

void standard_device::handle_request(std::shared_ptr<httprtsp::connection> connection,
                                     std::shared_ptr<const httprtsp::request> request) {
    if (!request) {
        // Only an RTSP DESCRIBE makes a receiver: an HTTP connection's end waits for no
        // device mutex (a set-up may hold it while the driver answers).
        if (!connection || !connection->spoke_rtsp()) return;
        lock_type lock;
        if (hand_over_if_held(connection, request, lock)) return;
        // Copied: a removal may reach the device's tables.
        source_table sources = sources_;
        for (auto& s : sources) s.second->remove_rtsp_client(connection);
        return;
    }

    // Split first, then decoded: a name may hold "#" or "?" (the alternative DNS-SD name
    // "name #2" does), written as escapes in the path.
    const std::string path = httprtsp::uri::urldecode(httprtsp::uri(request->uri).path);
    auto reply = std::make_shared<httprtsp::reply>(*request);
    if (begins_with(request->protocol, "RTSP/") &&
        request->find_header(httprtsp::header::rtsp_cseq) == request->headers.end()) {
        // An answer names the request it answers by its CSeq: one without cannot be answered.
        reply->status(httprtsp::reply::bad_request, true);
        send(connection, reply);
        return;
    }
    const std::string& method = request->method;
    const bool http = begins_with(request->protocol, "HTTP/");
    // HEAD answers as GET does, with the headers and without the body.
    const bool head_only = method == "HEAD";
    if (http && (method == "GET" || head_only)) {
        const sdp_answer answer = http_sdp(path, connection->port_id);
        switch (answer.what) {
        case sdp_answer::kind::no_source:
            if (!web_handler_) throw std::runtime_error("no web files");
            web_handler_->handle_request(connection, request);
            return;
        case sdp_answer::kind::bad_path:
            // An id that does not read names no session: the client's mistake, not a device failure.
        case sdp_answer::kind::withheld:
            // A source in an error state has no description to give, nor has a switched-off one.
            reply->status(httprtsp::reply::not_found, true);
            break;
        case sdp_answer::kind::not_yet:
            reply->status(httprtsp::reply::service_unavailable, true);
            reply->add_header("Retry-After", std::to_string(tools::limits::device_starting_retry_after_s));
            break;
        case sdp_answer::kind::ok:
            reply->status(httprtsp::reply::ok, true);
            reply->content(answer.sdp);
            if (answer.log)
                RV_LOG_LIMITED(6, "HTTP get SDP (from %s): %s\n", connection->remote_addr_to_string().c_str(),
                               answer.sdp.c_str());
            reply->erase_header(httprtsp::header::content_type);
            reply->add_header(httprtsp::header::content_type, "application/sdp");
            reply->add_header(httprtsp::header::content_disposition,
                              "attachment; filename=" + quoted_filename(answer.name));
            // The description changes with the stream (an NMOS transport file points here):
            // a client asks again each time instead of keeping an old copy.
            reply->add_header(httprtsp::header::cache_control, "no-cache");
            break;
        }
        if (head_only && answer.what != sdp_answer::kind::bad_path && answer.what != sdp_answer::kind::withheld)
            reply->clear_content();
        send(connection, reply);
        return;
    }
    // What follows finds and answers for the sources under the device mutex, held for the
    // rest of the request.
    lock_type held;
    if (hand_over_if_held(connection, request, held)) return;
    std::shared_ptr<standard_session_source> source;
    try {
        source = session_source_by_path(path);
    } catch (const std::runtime_error&) {
        // An id that does not read names no session: the client's mistake, not a device failure.
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }
    bool withheld = false;
    if (source && method != "TEARDOWN") {
        lock_type lock(mutex_);
        withheld = http ? !source->describable_over_http() : !source->describable_over_rtsp();
    }
    if (withheld) {
        // A source in an error state has no description to give: it is not found, over
        // HTTP and RTSP alike; over HTTP neither has a switched-off one.
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }

    if (http) {
        // GET and HEAD are answered above.
        reply->status(httprtsp::reply::method_not_allowed, true);
        reply->add_header(httprtsp::header::allow, "GET, HEAD");
        send(connection, reply);
        return;
    }

    if (!begins_with(request->protocol, "RTSP/")) {
        reply->status(httprtsp::reply::not_found, true);
        send(connection, reply);
        return;
    }

    // A port that does not read is the client's mistake: answered 400 with why, nothing kept.
    std::uint64_t port = 0;
    if (method == "DESCRIBE" || method == "SETUP") {
        auto p = request->find_header(httprtsp::header::rtsp_unicast_client_port);
        if (p != request->headers.end() && !parse_decimal(p->second, 0xFFFF, port)) {
            reply->status(httprtsp::reply::bad_request, true);
            reply->content("Unicast_client_port " + p->second + " is no port number (0 to 65535)");
            send(connection, reply);
            return;
        }
    }

    if (method == "SETUP" || method == "PLAY" || method == "TEARDOWN") {
        // A connection has the one session its SETUP answered; a request naming another
        // refers to none of ours.
        auto session = request->find_header(httprtsp::header::rtsp_session);
        if (session != request->headers.end() && session_id(session->second) != rtsp_session_id(*connection)) {
            reply->status(httprtsp::reply::session_not_found, true);
            send(connection, reply);
            return;
        }
    }

    if (method == "OPTIONS") {
        reply->status(httprtsp::reply::ok, true);
        reply->add_header(httprtsp::header::rtsp_public, "DESCRIBE, SETUP, TEARDOWN, PLAY");
    } else if (method == "DESCRIBE" && !source) {
        reply->status(httprtsp::reply::not_found, true);
    } else if (method == "DESCRIBE") {
        RV_LOG_LIMITED(7, "[%u] Received DESCRIBE request (from %s to %s) = %s\n", connection->port_id,
                       connection->remote_addr_to_string().c_str(), connection->local_addr_to_string().c_str(),
                       request->to_string().c_str());
        lock_type lock(mutex_);
        if (port != 0 && source->auto_unicast_mode() && !source->unicast_port_supported(std::uint16_t(port))) {
            // The client's mistake, refused before it becomes the stream's destination: the
            // source and its receivers stay as they are.
            reply->status(httprtsp::reply::bad_request, true);
            reply->content("Unicast_client_port " + std::to_string(port) +
                           " cannot be sent to (an even port 1024 to 65534)");
        } else if (source->add_rtsp_client(connection, std::uint16_t(port))) {
            const std::string sdp = source->get_sdp(connection->port_id, false);
            reply->status(httprtsp::reply::ok, true);
            reply->content(sdp);
            reply->add_header(httprtsp::header::content_type, "application/sdp; charset=utf-8");
            if (source->sdp_record_due(standard_session_source::sdp_record::rtsp_describe, connection->port_id, sdp))
                RV_LOG_LIMITED(7, "[%u] DESCRIBE request (from %s to %s) SDP:\n%s\n\n", connection->port_id,
                               connection->remote_addr_to_string().c_str(),
                               connection->local_addr_to_string().c_str(), sdp.c_str());
        } else {
            reply->status(httprtsp::reply::service_unavailable, true);
            reply->add_header(httprtsp::header::content_type, "application/sdp; charset=utf-8");
            RV_LOG_LIMITED(4, "[%u] DESCRIBE request (from %s to %s) = %s failed\n", connection->port_id,
                           connection->remote_addr_to_string().c_str(), connection->local_addr_to_string().c_str(),
                           request->to_string().c_str());
        }
    } else if ((method == "SETUP" || method == "PLAY") && !source) {
        reply->status(httprtsp::reply::not_found, true);
    } else if (method == "SETUP") {
        std::string sdp;
        bool rtcp = false;
        {
            lock_type lock(mutex_);
            sdp = source->get_sdp(connection->port_id, false);
            rtcp = source->sends_rtcp();
        }
        stream_transport stream;
        bool given = read_stream_transport(sdp, connection->port_id, rtcp, stream);
        // A unicast stream goes to one receiver (auto-unicast: the one that described it
        // last): only that host is given it.
        if (given && !stream.multicast && stream.destination != connection->remote_address()) given = false;
        auto asked = request->find_header(httprtsp::header::rtsp_transport);
        if (given && asked != request->headers.end()) {
            bool offered = false;
            for (const auto& spec : split_unquoted(asked->second, ','))
                offered = offered || transport_offered(spec, stream.multicast);
            given = offered;
        }
        if (given) {
            reply->status(httprtsp::reply::ok, true);
            reply->add_header(httprtsp::header::rtsp_transport, stream.to_string());
            reply->add_header(httprtsp::header::rtsp_session, rtsp_session_id(*connection));
        } else {
            reply->status(httprtsp::reply::unsupported_transport, true);
        }
    } else if (method == "PLAY") {
        reply->status(httprtsp::reply::ok, true);
        reply->add_header(httprtsp::header::rtsp_session, rtsp_session_id(*connection));
    } else if (method == "TEARDOWN") {
        if (source) source->remove_rtsp_client(connection);
        reply->status(httprtsp::reply::ok, true);
    } else {
        reply = std::make_shared<httprtsp::reply>(*request);
        reply->status(httprtsp::reply::not_found, true);
    }
    send(connection, reply);
}

}  // namespace device
