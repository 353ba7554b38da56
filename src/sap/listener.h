#pragma once
// The two halves of SAP on one interface: the listener keeps the sessions heard on the
// group and reports additions, changes and removals; the announcer keeps the device's
// own announcements, sends each new or changed one at once and repeats them all.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "boost_helpers/deadline_timer.h"
#include "sap/multicast.h"
#include "sap/packet.h"

namespace sap {

// (origin address text, message identifier hash): one version of one announcement.
using session_key = std::pair<std::string, int>;

class listener {
public:
    using session_signal = boost::signals2::signal<void(const session&)>;
    // Local wall-clock time in whole seconds; replaceable for tests.
    using clock_type = std::function<std::int64_t()>;
    static std::int64_t wall_clock_seconds();

    // Starts hearing at once. The group must be an address text (else EINVAL).
    listener(std::shared_ptr<multicast::receiver> receiver, std::int64_t interval_ms, const std::string& group,
             int port, clock_type clock = &wall_clock_seconds);
    virtual ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    void init();
    void slot_on_message_received(const boost::asio::ip::udp::endpoint& from, const std::string& datagram);
    void check_remove_old_sessions();
    void on_timeout();
    std::vector<session> sessions();
    // The first `max` sessions whose SDP text holds `part`: copies only what it keeps.
    std::vector<session> sessions_containing(const std::string& part, std::size_t max);

    std::int64_t interval_ms() const { return interval_; }
    std::int64_t expiry_threshold_ms() const { return expiry_threshold_; }
    // Datagrams dropped because they could not be taken apart.
    std::uint64_t malformed_count();
    // Datagrams dropped because their payload is no SDP text in the clear (or not UTF-8).
    std::uint64_t unreadable_count();

    // Emitted with the listener's mutex held: a slot must never call back into the
    // listener and should only hand the work over.
    session_signal added;
    session_signal removed;

private:
    struct entry {
        session s;
        std::string sender;                    // who sent the last announcement of the key
        std::list<session_key>::iterator age;  // position in by_sender_[sender]
    };
    using table = std::map<session_key, entry>;

    std::int64_t now_ms() const;
    // With the mutex held: the key heard from the sender (text of its address) now.
    void track(const session_key& key, entry& e, const std::string& sender);
    void untrack(const entry& e);
    table::iterator erase(table::iterator it);
    void evict_from_largest_share();

    std::shared_ptr<multicast::receiver> receiver_;
    table sessions_;
    // Per sender address, its keys from the least to the most recently heard; and the
    // senders by the number of keys they hold. When the table is full, the sender holding
    // the most gives up its least recently heard key: a flood from one peer pushes out its
    // own sessions, never those of the others.
    std::map<std::string, std::list<session_key>> by_sender_;
    std::set<std::pair<std::size_t, std::string>> sender_sizes_;
    std::int64_t interval_;
    std::int64_t expiry_threshold_;
    clock_type clock_;
    std::int64_t start_time_ = 0;  // seconds
    // Guards the heard sessions, their indexes and counters; held while added and removed
    // are emitted (the slots only hand over: the browser's lock, nothing of the listener).
    // Rank 14 in src/THREADS.md, before the browser's lock.
    std::mutex mutex_;
    boost_helper::deadline_timer timer_;
    boost::signals2::scoped_connection data_connection_;
    std::uint64_t malformed_ = 0;
    std::uint64_t unreadable_ = 0;
    std::uint64_t evicted_ = 0;
};

class announcer {
public:
    // Starts repeating one interval from now. The group must be an address text.
    announcer(std::shared_ptr<multicast::sender> sender, std::int64_t interval_ms, const std::string& group,
              int port);
    virtual ~announcer();
    announcer(const announcer&) = delete;
    announcer& operator=(const announcer&) = delete;

    void init();
    // Adds or changes one announcement and sends it when it is new or changed. An
    // origin that is not IPv4 address text is refused with a log line (false).
    bool update(const std::string& origin, std::uint16_t hash, const std::string& sdp, const std::string& type);
    // Withdraws one announcement with a deletion packet; true when there was one.
    bool remove(const std::string& origin, std::uint16_t hash);
    void publish();
    void broadcast_announce(const session& s);
    void broadcast_delete(const session& s);
    void on_timeout();

    std::int64_t interval_ms() const { return interval_; }

private:
    void broadcast(const session& s, enum packet::message_type type);

    std::shared_ptr<multicast::sender> sender_;
    std::map<session_key, session> announcements_;
    std::int64_t interval_;
    // Guards the announcements; held while one is sent (the socket takes no lock of ours),
    // nothing else inside; rank 14 in src/THREADS.md.
    std::mutex mutex_;
    boost_helper::deadline_timer timer_;
};

}  // namespace sap
