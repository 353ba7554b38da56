#pragma once
// The node's registration client: its state beside the node's own members, and the
// listener of the registry browse.
//
// Threads and locks:
// - Every registry exchange (registration, heartbeat, withdrawal) runs on the context's
//   registration_worker, one at a time in the order decided; never under the node mutex.
//   Requests are built under the node mutex, sent without it, and their answers applied
//   under it again: a resource whose version changed meanwhile stays unregistered, and an
//   answer from before a restart or a reset (an older generation) is dropped.
// - The registry client and its Host text belong to the worker thread alone.
// - Browse results arrive on the DNS-SD thread with its lock held: the listener only posts
//   them to the node's strand (weak references), where they are applied under the node
//   mutex. It never locks the node there, so the DNS-SD thread never holds its last
//   reference.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/NMOSRegistrationWorker.h"
#include "zeroconf/service.h"

namespace httprtsp {
class client;
}

namespace device {
namespace NMOS {

// A registry announced over DNS-SD that the node may use.
struct RegistryCandidate {
    std::string host, address, port;
    int priority = 0;       // "pri": lower first
    unsigned tie_break = 0;  // random: equal priorities in no fixed order
};

// Whether a registry's TXT records ("key=value") allow the node to use it: "api_proto"
// "http", "v1.2" among the "api_ver" values, "api_auth" (where given) "false". priority
// takes "pri" (a missing or unreadable one ranks last).
bool RegistryUsable(const std::vector<std::string>& txt, int& priority);

// The wait before a retry: drawn between delay less nmos_registry_retry_jitter_percent of
// it and delay, so that nodes that lost a registry together do not return to it at once.
std::chrono::milliseconds JitteredDelay(std::chrono::milliseconds delay, std::mt19937& random);

// The back-off of the registration client and its request time-out; tests shorten them.
struct RegistryTiming {
    std::chrono::milliseconds retry_first;
    std::chrono::milliseconds retry_max;
    std::chrono::milliseconds request_timeout;
    RegistryTiming();
};
// Replaces the node's timing (before its start; applies from the next wait).
void SetRegistryTiming(NMOS& node, const RegistryTiming& timing);

// A resource a registry held when a node handed its registration to the next one (the
// device rebuilt in the same process): its DELETE target, the version the registry holds,
// and that version's registration text (empty: it changed since, the registry holds an
// older one).
struct InheritedRegistration {
    std::string target;
    std::string version;
    std::string text;
};

struct RegistrationContext {
    // Made with the context, never replaced.
    const std::shared_ptr<registration_worker> worker = std::make_shared<registration_worker>();

    // Guarded by the node mutex.
    // A restart (StopRegistration) or a reset starts a new generation; work decided for an
    // older one is dropped when it runs.
    unsigned generation = 0;
    // Each browse made gets its own number; results of a replaced browse are dropped.
    unsigned browse_generation = 0;
    // A pass over the unregistered resources is queued and has not started yet.
    bool pass_queued = false;
    // The registry is found by DNS-SD (modes 2 and 1): retries wait for it to be announced.
    bool browsing = false;
    RegistryTiming timing;
    // Delay of the next retry after a failure: doubled by each failure up to the maximum,
    // back to the first only when a registry answered well (a heartbeat or the node's
    // registration accepted), never by a browse result.
    std::chrono::milliseconds retry_delay;
    // A retry is waiting on the worker.
    bool retry_queued = false;
    // The registry accepted the node in this generation: it expects heartbeats from now
    // on, also while the rest is still being registered.
    bool node_accepted = false;
    // A heartbeat is due and not sent yet (a registration pass sends it between two of
    // its requests, so a long pass never lets the registry expire the node).
    bool heartbeat_due = false;
    // "type/id/version" of resources the registry refused (4xx): not sent again until
    // they change, the registry is reconnected or the registration restarts.
    std::set<std::string> refused;

    // The generation that the last StopRegistration withdrew: a registration accepted
    // for it after the withdrawal was decided is withdrawn too.
    unsigned withdrawn_generation = ~0u;
    // DELETEs posted to the worker and not sent yet, by target, under their own lock (the
    // jobs that send them hold no node): a registration answered after its item was erased
    // or withdrawn leaves the deletion to them instead of sending a second one.
    // Rank 14 in src/THREADS.md, nothing inside.
    std::mutex deletes_mutex;
    std::multiset<std::string> deletes_queued;
    // DELETEs the registry did not take (no answer, a 5xx, no connection while it failed),
    // in the order decided, under the same lock: sent before anything else once a heartbeat
    // finds the registry holding the node again, forgotten when it holds nothing of it. At
    // most one per resource the node registered.
    std::vector<std::string> deletes_owed;
    // DELETEs decided under the node mutex and not handed to the worker's job yet, which
    // sends them children first (under the same lock).
    std::vector<std::string> deletes_batch;
    // The registry in use failed (5xx, no answer) while it may hold the node, or a fail-over
    // chose another one: the next request is a heartbeat. 200 keeps every registration; only
    // 404 registers the node with everything below it again; 409 withdraws the node first.
    bool probe_heartbeat = false;
    // The registry answered a heartbeat 409: the next connection DELETEs the node before
    // it registers anything.
    bool unregister_first = false;
    // What the node before this one left registered (see bridge_rebuild_scope): once a
    // heartbeat finds the registry holding the node, each resource whose document is the
    // one registered keeps that registration and its version, one that changed is sent
    // again, one that is gone is DELETEd. Dropped when the registry holds nothing of it.
    std::vector<InheritedRegistration> inherited;
    // The node's registration was answered 200 (the registry still held an older one) and
    // withdrawn in this generation, to be registered afresh: the next 200 is taken.
    bool node_renewed = false;

    // Browsing: the compatible registries announced now, by service name, and those that
    // failed since the last browse began. The one in use is the node's registration
    // server information.
    std::map<std::string, RegistryCandidate> candidates;
    std::set<std::string> failed;
    // A choice among the candidates is due after the others had time to be found.
    bool choice_queued = false;
    std::mt19937 random{std::random_device{}()};

    // Worker thread only (once the worker was stopped and joined: the stopping thread).
    std::shared_ptr<httprtsp::client> client;
    std::string host_header;
    unsigned requests_on_connection = 0;

    RegistrationContext();
};

// The registry browse's listener (see the file comment).
class NMOSBrowserListener final : public zeroconf::browser_listener {
public:
    NMOSBrowserListener(std::weak_ptr<NMOS> node, std::shared_ptr<RegistrationContext> context,
                        std::weak_ptr<boost::asio::io_service::strand> strand,
                        std::weak_ptr<boost::asio::io_service> loop, unsigned generation);

    void resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                  unsigned short port, const std::vector<std::string>& txt) override;
    void removed(int interface, const char* name, const char* type) override;

private:
    template <class F>
    void post(F task);

    std::weak_ptr<NMOS> node_;
    std::shared_ptr<RegistrationContext> context_;
    std::weak_ptr<boost::asio::io_service::strand> strand_;
    std::weak_ptr<boost::asio::io_service> loop_;
    const unsigned generation_;
};

// The fixed registry address: pieces split at runs of ":", the first taken when it is a
// numeric IPv6 or IPv4 address, the second as the port. So an IPv6 literal never survives
// the split: only IPv4 addresses can be given.
struct FixedRegistryAddress {
    std::string host;  // empty: nothing to connect to
    std::string port;  // empty when none was given
};
FixedRegistryAddress ParseFixedRegistryAddress(const std::string& address);

}  // namespace NMOS
}  // namespace device
