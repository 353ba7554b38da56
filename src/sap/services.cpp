/*
 * Ties session descriptions to SAP announcements in both directions. Outgoing, a service holds one
 * id with its text, the publisher remembers the origin and hash each id was announced under, and
 * the announcer sends. Incoming, the listener's signals reach the browser, which updates its
 * tables under its own lock, gathers the live callbacks and calls them after releasing it. A
 * callback registered late has the sessions already heard replayed to it. Heard texts that do not
 * parse reach no callback.
 */
#include "sap/services.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "tools/limits.h"
#include "tools/log.h"

namespace sap {

namespace {

// A heard text that does not read is skipped like one without a description.
sdp::session_description_ptr parse_heard(const std::string& text) {
    try {
        return sdp::session_description::parse(text);
    } catch (const std::exception& e) {
        RV_LOG_LIMITED(7, "sap: heard SDP skipped: %s\n", e.what());
        return nullptr;
    }
}

// One failing observer must not keep the event from the others.
template <class F>
void deliver(const std::vector<std::shared_ptr<browser_callback>>& targets, F call) {
    // The targets are strong references, so an observer cannot be destroyed between being gathered
    // and being called.
    for (const auto& cb : targets) {
        try {
            call(*cb);
        } catch (const std::exception& e) {
            RV_LOG(3, "sap::service_browser: callback failed: %s\n", e.what());
        } catch (...) {
            RV_LOG(3, "sap::service_browser: callback failed\n");
        }
    }
}

// Compares owners, not pointers: two weak pointers are the same when neither orders before the
// other. This needs no lock() and works for expired ones too.
bool same_callback(const std::weak_ptr<browser_callback>& a, const std::weak_ptr<browser_callback>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// --- publisher ------------------------------------------------------------------

service_publisher::service_publisher(std::shared_ptr<boost::asio::io_service> loop,
                                     const std::string& interface_address, const std::string& group, int port,
                                     std::int64_t interval_ms)
    : io_service_(loop),
      announcer_(std::make_shared<announcer>(
          std::make_shared<multicast::sender>(group, port, interface_address, loop), interval_ms, group, port)) {}

// An id already announced keeps its text; update() is the way to change it. The map entry is
// written last, so a text that does not parse, has no origin or is refused leaves the id free for
// another try.
void service_publisher::add(const std::string& id, const std::string& sdp) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (announced_.count(id)) return;
    const auto description = sdp::session_description::parse(sdp);
    if (!description) return;
    if (!description->origin) {
        RV_LOG(4, "sap: SDP of %s has no o= line; not announced\n", id.c_str());
        return;
    }
    session s;
    s.origin = description->origin->unicast_address;
    // The hash covers the whole text, so a changed text usually gets another key; the old one has
    // to be withdrawn separately, as update() does.
    s.hash = packet::make_hash(sdp);
    s.type = "application/sdp";
    s.sdp = sdp;
    // A refused origin is logged by the announcer and leaves nothing to withdraw.
    if (!announcer_->update(s.origin, s.hash, s.sdp, s.type)) return;
    announced_.emplace(id, std::move(s));
}

void service_publisher::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = announced_.find(id);
    if (it == announced_.end()) return;
    // Taken out before the erase destroys the entry. The deletion must carry the origin and hash
    // used when announcing, which is why they are stored.
    const session s = std::move(it->second);
    announced_.erase(it);
    announcer_->remove(s.origin, s.hash);
}

// Each step takes the non-recursive mutex itself, so this method must not hold it, and another
// thread may find the id unannounced in between. The old text is withdrawn even when the new one
// is then refused.
void service_publisher::update(const std::string& id, const std::string& sdp) {
    remove(id);
    add(id, sdp);
}

// --- service --------------------------------------------------------------------

service::service(std::shared_ptr<service_publisher> publisher) : publisher_(std::move(publisher)) {}

// An exception leaving a destructor would end the process, so a failed withdrawal stops here as a
// log line.
service::~service() {
    try {
        clean();
    } catch (const std::exception& e) {
        RV_LOG(3, "sap::service: withdrawal failed: %s\n", e.what());
    } catch (...) {
        RV_LOG(3, "sap::service: withdrawal failed\n");
    }
}

void service::reset(const std::string& id, const std::string& sdp) {
    // Repeating the current pair sends nothing. After a withdrawal sdp_ keeps its old text but id_
    // is empty, so publishing the same pair again still goes through.
    if (id == id_ && sdp == sdp_) return;
    if (!id_.empty()) {
        const std::string old = id_;
        // Cleared before the call, so that if remove() throws, a later reset() or the destructor
        // does not withdraw the same id again.
        id_.clear();
        publisher_->remove(old);
    }
    if (!id.empty()) {
        // Recorded before add(), so the id is withdrawn later even if add() throws; the
        // publisher's remove() ignores an id it does not hold.
        id_ = id;
        sdp_ = sdp;
        publisher_->add(id, sdp);
    }
}

void service::clean() { reset(std::string(), std::string()); }

// --- browser --------------------------------------------------------------------

service_browser::service_browser(std::shared_ptr<boost::asio::io_service> loop,
                                 const std::string& interface_address, const std::string& group, int port,
                                 std::int64_t interval_ms, bool ignore_own_announcements,
                                 listener::clock_type clock)
    : io_service_(loop), interface_address_(interface_address), ignore_own_(ignore_own_announcements) {
    auto receiver = std::make_shared<multicast::receiver>(group, port, interface_address, loop);
    listener_ = std::make_unique<listener>(receiver, interval_ms, group, port, std::move(clock));
    // The slots hold a plain this, so the listener that owns the signals must be gone before the
    // browser's tables are.
    listener_->added.connect([this](const session& s) { on_session_added(s); });
    listener_->removed.connect([this](const session& s) { on_session_removed(s); });
}

service_browser::~service_browser() {
    // Stops hearing (waiting for a delivery in progress) before the tables go.
    listener_.reset();
}

bool service_browser::is_own(const session& s) const { return ignore_own_ && s.origin == interface_address_; }

void service_browser::prune(callback_list& list) {
    list.remove_if([](const std::weak_ptr<browser_callback>& w) { return w.expired(); });
}

// Call with mutex_ held. Expired entries are dropped on the way; an emptied list is left for the
// caller to remove from its map.
void service_browser::collect_live(callback_list& list, std::vector<std::shared_ptr<browser_callback>>& out) {
    for (auto it = list.begin(); it != list.end();) {
        if (auto cb = it->lock()) {
            out.push_back(std::move(cb));
            ++it;
        } else {
            it = list.erase(it);
        }
    }
}

// Call with mutex_ held. names_ counts the heard sessions per name, so a name shared by two
// sessions stays until the second one goes. A key not in the table, such as that of an ignored own
// session, changes nothing.
void service_browser::untrack(const session_key& key) {
    auto it = heard_.find(key);
    if (it == heard_.end()) return;
    auto n = names_.find(it->second.name);
    if (n != names_.end() && --n->second == 0) names_.erase(n);
    // The key may refer into this very entry, as it does on eviction, so it must not be used after
    // the erase.
    heard_.erase(it);
}

// Runs inside the listener's emission, with the listener's mutex held. Neither this method nor a
// callback it calls may use what asks the listener for its sessions, as heard() and both
// register_callback() forms do.
void service_browser::on_session_added(const session& s) {
    const session_key key(s.origin, static_cast<int>(s.hash));
    const auto description = parse_heard(s.sdp);
    std::vector<std::shared_ptr<browser_callback>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The key's earlier content (if any) no longer describes it.
        untrack(key);
        // A text that does not read has still displaced the key's earlier entry, but is reported
        // to nobody.
        if (!description) return;
        const std::string& name = description->name;
        // An own session stays out of the heard list, yet reaches its listeners as the
        // replay at registration does: a sink following a source of this device follows
        // its changes too.
        if (!is_own(s)) {
            if (heard_.size() >= tools::limits::sap_browser_max_sessions) {
                // order grows with each insertion, so the smallest belongs to the entry stored
                // longest ago; a changed session was untracked above and counts as new. The scan
                // is linear but runs only when the table is full. Eviction calls no removed(); it
                // only takes the session out of the heard list.
                auto oldest = std::min_element(heard_.begin(), heard_.end(), [](const auto& a, const auto& b) {
                    return a.second.order < b.second.order;
                });
                untrack(oldest->first);
            }
            heard_.emplace(key, heard_session{name, next_order_++});
            ++names_[name];
        }

        auto it = callbacks_by_name_.find(name);
        if (it != callbacks_by_name_.end()) {
            collect_live(it->second, targets);
            if (it->second.empty()) callbacks_by_name_.erase(it);
        }
        // Callbacks for the name come first, then those for all sessions; one registered both ways
        // is called twice.
        collect_live(callbacks_all_, targets);
    }
    // Outside the browser's lock, so a callback may unregister itself.
    deliver(targets, [&](browser_callback& cb) { cb.added(description); });
}

// The callbacks are told whether or not the key was still in heard_, so the end of an own or
// evicted session is reported too. The name to look up comes from the removed session's text.
void service_browser::on_session_removed(const session& s) {
    const auto description = parse_heard(s.sdp);
    std::vector<std::shared_ptr<browser_callback>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        untrack(session_key(s.origin, static_cast<int>(s.hash)));
        if (!description) return;
        auto it = callbacks_by_name_.find(description->name);
        if (it != callbacks_by_name_.end()) {
            collect_live(it->second, targets);
            if (it->second.empty()) callbacks_by_name_.erase(it);
        }
        collect_live(callbacks_all_, targets);
    }
    deliver(targets, [&](browser_callback& cb) { cb.removed(description); });
}

void service_browser::register_callback(const std::string& name, std::weak_ptr<browser_callback> callback) {
    if (callback.expired()) return;
    if (name.empty()) {
        register_callback(std::move(callback));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = callbacks_by_name_[name];
        prune(list);
        // Listed before the replay, so a session arriving meanwhile is not missed. It may be
        // reported by both paths instead, so a callback must bear a repeated added().
        list.push_back(callback);
    }
    // Replay without any lock held; own sessions included.
    for (const auto& s : listener_->sessions()) {
        const auto description = parse_heard(s.sdp);
        if (!description || description->name != name) continue;
        // Locked anew for each session, so the replay does not keep the callback alive between
        // calls.
        if (auto cb = callback.lock()) cb->added(description);
    }
}

void service_browser::register_callback(std::weak_ptr<browser_callback> callback) {
    if (callback.expired()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prune(callbacks_all_);
        callbacks_all_.push_back(callback);
    }
    for (const auto& s : listener_->sessions()) {
        const auto description = parse_heard(s.sdp);
        if (!description) continue;
        // Unlike deliver(), the replay lets an exception from the callback through to whoever
        // registers it.
        if (auto cb = callback.lock()) cb->added(description);
    }
}

// Once this returns, the callback can still get a call from a delivery that had already gathered
// its targets. An expired pointer is ignored here, as its entry is dropped by a later pass over
// the list.
void service_browser::unregister_callback(const std::string& name, std::weak_ptr<browser_callback> callback) {
    if (callback.expired()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = callbacks_by_name_.find(name);
    if (it == callbacks_by_name_.end()) return;
    it->second.remove_if([&](const std::weak_ptr<browser_callback>& w) { return w.expired() || same_callback(w, callback); });
    if (it->second.empty()) callbacks_by_name_.erase(it);
}

void service_browser::unregister_callback(std::weak_ptr<browser_callback> callback) {
    if (callback.expired()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = [&](const std::weak_ptr<browser_callback>& w) { return w.expired() || same_callback(w, callback); };
    for (auto it = callbacks_by_name_.begin(); it != callbacks_by_name_.end();) {
        it->second.remove_if(drop);
        // erase() already returns the following element, so the iterator is advanced only when the
        // list stays.
        it = it->second.empty() ? callbacks_by_name_.erase(it) : std::next(it);
    }
    callbacks_all_.remove_if(drop);
}

std::vector<sdp::session_description_ptr> service_browser::heard(const std::string& name, std::size_t max) {
    std::vector<sdp::session_description_ptr> out;
    if (name.empty()) return out;
    // Only the texts that can carry the name are read: a full table is not parsed whole.
    for (const auto& s : listener_->sessions_containing("s=" + name, max)) {
        auto description = parse_heard(s.sdp);
        // The search for "s=" plus the name also finds longer names: "s=Studio" is in "s=Studio
        // 2". The parsed name decides, and since max counts texts before this check, fewer may be
        // returned.
        if (description && description->name == name) out.push_back(std::move(description));
    }
    return out;
}

// Gives one id per distinct name, however many sessions carry it; ignored own sessions are absent
// because names_ does not count them.
std::set<std::string> service_browser::sdp_sap_ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> ids;
    for (const auto& n : names_) ids.insert("sap://" + n.first);
    return ids;
}

// Counts list entries, not callbacks: one registered under two names counts twice, and expired
// entries count until they are pruned.
std::size_t service_browser::callback_entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = callbacks_all_.size();
    for (const auto& l : callbacks_by_name_) n += l.second.size();
    return n;
}

}  // namespace sap
