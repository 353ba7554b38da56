#pragma once
// The SAP services the rest of the daemon sees, one publisher and one browser per
// interface: the publisher announces SDP texts under ids, a service keeps one sending
// session's announcement current, and the browser reports heard sessions by s= name.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "sap/listener.h"
#include "sdp/session_description.h"

namespace sap {

class service_publisher {
public:
    service_publisher(std::shared_ptr<boost::asio::io_service> loop, const std::string& interface_address,
                      const std::string& group, int port, std::int64_t interval_ms);
    service_publisher(const service_publisher&) = delete;
    service_publisher& operator=(const service_publisher&) = delete;

    // Announces the SDP under the id; nothing when the id is already announced, when the
    // text has no o= line, or when its origin is not IPv4 (logged). Parser errors raise.
    void add(const std::string& id, const std::string& sdp);
    // Withdraws the id's announcement with one deletion packet.
    void remove(const std::string& id);
    // remove(id) then add(id, sdp), also when the text did not change.
    void update(const std::string& id, const std::string& sdp);

private:
    std::shared_ptr<boost::asio::io_service> io_service_;
    std::shared_ptr<announcer> announcer_;
    std::map<std::string, session> announced_;
    // Rank 14 in src/THREADS.md.
    std::mutex mutex_;  // sessions sources of every port share the publisher
};

// One sending session's handle on a publisher.
class service {
public:
    explicit service(std::shared_ptr<service_publisher> publisher);
    ~service();  // clean(); lets no error escape
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    // Makes the announcement match: a changed text or id withdraws the old announcement
    // first; an empty id announces nothing.
    void reset(const std::string& id, const std::string& sdp);
    void clean();

private:
    std::shared_ptr<service_publisher> publisher_;
    std::string sdp_;
    std::string id_;
};

// Observers of heard sessions. Objects are never destroyed through this interface.
class browser_callback {
public:
    virtual void added(std::shared_ptr<sdp::session_description> description) = 0;
    virtual void removed(std::shared_ptr<sdp::session_description> description) = 0;

protected:
    ~browser_callback() = default;
};

class service_browser {
public:
    // Starts hearing at once. clock: wall-clock seconds for the expiry pass (tests).
    service_browser(std::shared_ptr<boost::asio::io_service> loop, const std::string& interface_address,
                    const std::string& group, int port, std::int64_t interval_ms, bool ignore_own_announcements,
                    listener::clock_type clock = &listener::wall_clock_seconds);
    ~service_browser();
    service_browser(const service_browser&) = delete;
    service_browser& operator=(const service_browser&) = delete;

    // Registers for one s= name (all sessions when empty) and replays the matching
    // sessions already heard, own ones included, on the caller's thread. Must not be
    // called from a callback: the replay asks the listener, whose lock is held there.
    void register_callback(const std::string& name, std::weak_ptr<browser_callback> callback);
    void register_callback(std::weak_ptr<browser_callback> callback);
    // Removes every entry of the callback from that name's list only.
    void unregister_callback(const std::string& name, std::weak_ptr<browser_callback> callback);
    // Removes every entry of the callback from all lists.
    void unregister_callback(std::weak_ptr<browser_callback> callback);

    // Descriptions heard now under the s= name, own ones included (as the replay gives
    // them), at most max (of the first max texts that may carry it). Must not be called
    // from a callback, as register_callback.
    std::vector<sdp::session_description_ptr> heard(const std::string& name, std::size_t max);

    // "sap://" + name for each name of a session heard now (own ones excluded when ignored).
    std::set<std::string> sdp_sap_ids() const;

    // Slots on the listener's signals; run with the listener's lock held.
    void on_session_added(const session& s);
    void on_session_removed(const session& s);

    listener& get_listener() { return *listener_; }
    // Callback entries held in all lists (diagnostics and tests).
    std::size_t callback_entries() const;

private:
    using callback_list = std::list<std::weak_ptr<browser_callback>>;
    struct heard_session {
        std::string name;
        std::uint64_t order;  // insertion order: the oldest goes first when full
    };

    static void prune(callback_list& list);
    static void collect_live(callback_list& list, std::vector<std::shared_ptr<browser_callback>>& out);
    bool is_own(const session& s) const;
    void untrack(const session_key& key);  // mutex held

    std::shared_ptr<boost::asio::io_service> io_service_;
    std::map<std::string, callback_list> callbacks_by_name_;
    callback_list callbacks_all_;
    std::string interface_address_;
    bool ignore_own_;
    // A name is listed while at least one heard session carries it.
    std::map<std::string, std::size_t> names_;
    std::map<session_key, heard_session> heard_;
    std::uint64_t next_order_ = 0;
    // Taken after the listener's lock on delivery; never held while asking the listener.
    // Rank 14 in src/THREADS.md.
    mutable std::mutex mutex_;
    std::unique_ptr<listener> listener_;
};

}  // namespace sap
