#include "sap/listener.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "sap/address.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/utf8.h"

namespace sap {

namespace {

boost::asio::io_service& loop_of(const std::shared_ptr<multicast::receiver>& r) {
    if (!r) throw std::invalid_argument("sap::listener: no receiver");
    return r->io_service();
}

boost::asio::io_service& loop_of(const std::shared_ptr<multicast::sender>& s) {
    if (!s) throw std::invalid_argument("sap::announcer: no sender");
    return s->io_service();
}

bool same_content(const session& a, const session& b) {
    return a.origin == b.origin && a.hash == b.hash && a.type == b.type && a.sdp == b.sdp;
}

bool iequals(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Only an SDP text in the clear (valid UTF-8) is of use to anyone. Anything else (another
// type, an encrypted or compressed payload, a datagram of random bytes) would hold a table entry
// of up to two kilobytes until it expired an hour later, and a flood of it would push
// every heard session out of the full table.
bool readable_sdp(const packet& p) {
    return !p.encrypted && !p.compressed && iequals(p.payload_type, "application/sdp") &&
           tools::valid_utf8(p.payload);
}

}  // namespace

// --- listener -------------------------------------------------------------------

std::int64_t listener::wall_clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

listener::listener(std::shared_ptr<multicast::receiver> receiver, std::int64_t interval_ms, const std::string& group,
                   int /*port*/, clock_type clock)
    : receiver_(std::move(receiver)),
      interval_(interval_ms),
      expiry_threshold_(0),
      clock_(clock ? std::move(clock) : clock_type(&wall_clock_seconds)),
      timer_((parse_address(group), loop_of(receiver_)), interval_ms, "sap::listener", true) {
    receiver_->start();
    expiry_threshold_ = std::max<std::int64_t>(10 * interval_, tools::limits::sap_min_expiry_ms);
    init();
}

listener::~listener() {
    // The receiver goes first: its stop waits for a datagram being handled, and no
    // datagram may reach a listener whose timer is gone.
    receiver_->stop();
    data_connection_.disconnect();
    timer_.stop();
}

void listener::init() {
    // Set before the timer runs: its pass reads the start time on another thread.
    start_time_ = clock_();
    timer_.start([this] { on_timeout(); });
    data_connection_ = receiver_->data_signal.connect(
        [this](const boost::asio::ip::udp::endpoint& from, const std::string& datagram) {
            slot_on_message_received(from, datagram);
        });
}

std::int64_t listener::now_ms() const { return (clock_() - start_time_) * 1000; }

std::uint64_t listener::malformed_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
}

std::uint64_t listener::unreadable_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_;
}

void listener::slot_on_message_received(const boost::asio::ip::udp::endpoint& from, const std::string& datagram) {
    packet p(datagram.size());
    std::istringstream in(datagram);
    in >> p;
    if (!in) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (malformed_++ == 0) {
            RV_LOG(4, "sap::listener: malformed datagram of %zu bytes from %s dropped (further ones counted)\n",
                   datagram.size(), from.address().to_string().c_str());
        }
        return;
    }
    if (!readable_sdp(p)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unreadable_++ == 0) {
            RV_LOG(4, "sap::listener: datagram from %s without a readable SDP text dropped (further ones counted)\n",
                   from.address().to_string().c_str());
        }
        return;
    }

    session s;
    s.origin = std::move(p.origin);
    s.hash = p.msg_id_hash;
    s.type = std::move(p.payload_type);
    s.sdp = std::move(p.payload);
    if (s.hash == 0) return;

    std::lock_guard<std::mutex> lock(mutex_);
    s.last_seen = now_ms();
    session_key key(s.origin, static_cast<int>(s.hash));
    const std::string sender = from.address().to_string();

    if (p.message_type == packet::deletion) {
        // A deletion withdraws what its sender announced: the origin field is the peer's
        // own word, so a host may not withdraw a session another host announced, and one
        // we never held is no removal. What goes is the session held, not the deletion's text.
        auto it = sessions_.find(key);
        if (it == sessions_.end() || it->second.sender != sender) return;
        const session held = std::move(it->second.s);
        erase(it);
        removed(held);
        return;
    }

    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
        if (sessions_.size() >= tools::limits::sap_listener_max_sessions) evict_from_largest_share();
        it = sessions_.emplace(key, entry{s, std::string(), {}}).first;
        track(it->first, it->second, sender);
        added(s);
        return;
    }
    if (it->second.sender == sender) {
        auto& keys = by_sender_[sender];
        keys.splice(keys.end(), keys, it->second.age);
    } else {
        untrack(it->second);
        track(it->first, it->second, sender);
    }
    const bool changed = !same_content(it->second.s, s);
    it->second.s = std::move(s);
    if (changed) added(it->second.s);
}

void listener::track(const session_key& key, entry& e, const std::string& sender) {
    auto& keys = by_sender_[sender];
    sender_sizes_.erase({keys.size(), sender});
    e.sender = sender;
    e.age = keys.insert(keys.end(), key);
    sender_sizes_.insert({keys.size(), sender});
}

void listener::untrack(const entry& e) {
    auto keys = by_sender_.find(e.sender);
    if (keys == by_sender_.end()) return;
    sender_sizes_.erase({keys->second.size(), e.sender});
    keys->second.erase(e.age);
    if (keys->second.empty())
        by_sender_.erase(keys);
    else
        sender_sizes_.insert({keys->second.size(), e.sender});
}

listener::table::iterator listener::erase(table::iterator it) {
    untrack(it->second);
    return sessions_.erase(it);
}

// Called with the mutex held when a new key meets a full table: the sender holding the
// most keys (the newcomer's own included) gives up its least recently heard one.
void listener::evict_from_largest_share() {
    if (sender_sizes_.empty()) return;
    const std::string sender = sender_sizes_.rbegin()->second;
    auto it = sessions_.find(by_sender_.at(sender).front());
    if (it == sessions_.end()) return;
    const session s = std::move(it->second.s);
    erase(it);
    // A flood of new keys must not become a flood of log lines: 1st, 2nd, 4th, 8th... only.
    ++evicted_;
    if ((evicted_ & (evicted_ - 1)) == 0) {
        RV_LOG(4, "sap::listener: table full (%zu sessions), dropped the least recently heard of %s, the sender "
                  "holding the most: %s (%llu so far)\n",
               tools::limits::sap_listener_max_sessions, sender.c_str(), s.origin.c_str(),
               static_cast<unsigned long long>(evicted_));
    }
    removed(s);
}

void listener::check_remove_old_sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = now_ms();
    std::vector<session> expired;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.s.last_seen > expiry_threshold_) {
            expired.push_back(std::move(it->second.s));
            it = erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& s : expired) {
        RV_LOG_LIMITED(4, "expired session: %s\n", s.origin.c_str());
        removed(s);
    }
}

void listener::on_timeout() { check_remove_old_sessions(); }

std::vector<session> listener::sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<session> out;
    out.reserve(sessions_.size());
    for (const auto& e : sessions_) out.push_back(e.second.s);
    return out;
}

std::vector<session> listener::sessions_containing(const std::string& part, std::size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<session> out;
    for (auto it = sessions_.begin(); it != sessions_.end() && out.size() < max; ++it)
        if (it->second.s.sdp.find(part) != std::string::npos) out.push_back(it->second.s);
    return out;
}

// --- announcer ------------------------------------------------------------------

announcer::announcer(std::shared_ptr<multicast::sender> sender, std::int64_t interval_ms, const std::string& group,
                     int /*port*/)
    : sender_(std::move(sender)),
      interval_(interval_ms),
      timer_((parse_address(group), loop_of(sender_)), interval_ms, "sap::announcer", true) {
    init();
}

announcer::~announcer() { timer_.stop(); }

void announcer::init() {
    timer_.start([this] { on_timeout(); });
}

bool announcer::update(const std::string& origin, std::uint16_t hash, const std::string& sdp,
                       const std::string& type) {
    // Checked before the table changes: an origin that cannot be written would fail
    // every repetition on the event loop.
    if (!is_ipv4_text(origin)) {
        RV_LOG(3, "sap::announcer: origin %s is not an IPv4 address; not announced\n", origin.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    session s;
    s.origin = origin;
    s.hash = hash;
    s.type = type;
    s.sdp = sdp;
    session_key key(origin, static_cast<int>(hash));
    auto it = announcements_.find(key);
    if (it != announcements_.end() && same_content(it->second, s)) return true;
    announcements_[key] = s;
    broadcast_announce(s);
    return true;
}

bool announcer::remove(const std::string& origin, std::uint16_t hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = announcements_.find(session_key(origin, static_cast<int>(hash)));
    if (it == announcements_.end()) return false;
    const session s = it->second;
    announcements_.erase(it);
    broadcast_delete(s);
    return true;
}

void announcer::publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : announcements_) broadcast_announce(entry.second);
}

void announcer::on_timeout() { publish(); }

void announcer::broadcast_announce(const session& s) { broadcast(s, packet::announcement); }

void announcer::broadcast_delete(const session& s) { broadcast(s, packet::deletion); }

void announcer::broadcast(const session& s, enum packet::message_type type) {
    std::ostringstream out;
    out << packet(s.hash, s.origin, s.type, s.sdp, type);
    sender_->send(out.str());
}

}  // namespace sap
