#pragma once
// The NMOS node: the device's plug-in bridge named "NMOS". It mirrors the device model as
// IS-04 resources (node, devices, sources, flows, senders, receivers), keeps them current
// from every publication of the device, serves them over HTTP and sends IS-05 changes back
// through bridge_callback. Configured under "$.NMOS" (api.enable, api.port,
// configuration.mode/search_domain/address); off until "$.NMOS.api.enable".
//
// Lock order (the whole node keeps it): the device mutex first, the node mutex inside it,
// never the reverse. The device calls publish, get_state, store_state and set_state with
// its mutex held, and these take the node mutex. So under the node mutex the node calls
// only the host-information getters and bridge_publish (CometD's own lock), never
// bridge_configure or bridge_publish_all (both take the device mutex) and never waits on a
// peer, a server bind or its own pool. A request thread sends its configuration message
// without the node mutex, inside a request_scope, so the device's publication of the
// change is applied at once on that thread.
//
// Threads: the device's threads (publish, set_state, get_state, store_state); the node's
// own 4-thread pool (posted intake, timers, HTTP server), made when the node is first
// switched on or its settings first change after init_start; posted intake runs in publication
// order on one strand of that pool, and restarts of the server and the registration one at
// a time in posting order on another. A sink's own publications (and lists of sinks) are
// taken at once on the publishing thread instead, so that a receiver's views are the sink
// as the device last changed it, whichever face changed it (see m_nPublication).
// Posted work holds weak references only. create hands the owner a handle whose release stops the
// timers and joins the pool before the node goes, so the node is deleted on the owner's
// thread, never on a pool thread (the owner must not hold the device mutex then: pool
// work may be waiting for it). Should a node still be released on one of its own pool
// threads, the pool is stopped by a detached thread instead of joining itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSDevices.h"
#include "Ravenna/device/NMOS/NMOSFlows.h"
#include "Ravenna/device/NMOS/NMOSReceivers.h"
#include "Ravenna/device/NMOS/NMOSSelf.h"
#include "Ravenna/device/NMOS/NMOSSenders.h"
#include "Ravenna/device/NMOS/NMOSSources.h"
#include "Ravenna/device/bridge_interface.h"
#include "httprtsp/connection.h"
#include "tools/lock_rank.h"
#include "zeroconf/service.h"

namespace boost_helper {
class deadline_timer;
}
namespace httprtsp {
class client;
class io_service_helper;
class request_handler;
class server;
}  // namespace httprtsp

namespace device {
namespace NMOS {

struct RegistrationContext;

// The node's recursive mutex, which also knows whether the calling thread holds it (the
// lock-order checks and the tests ask).
class node_mutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    // Rank 6 of the order in src/THREADS.md (the node mutex).
    tools::ranked_mutex<boost::recursive_mutex, tools::lock_rank::nmos_node> mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // guarded by mutex_
};

class NMOSApi;

class NMOS : public std::enable_shared_from_this<NMOS>,
             public httprtsp::request_handler_base,
             public zeroconf::browser_listener,
             public device::bridge_interface {
public:
    struct RegistrationServerInformation {
        std::string name;
        std::string host;
        std::string address;
        std::string port;
        bool available = false;
        bool registered = false;
    };

    // Marks the calling thread as answering a request to the node's API while it lives:
    // a single-source publication that the thread causes (bridge_configure) is applied to
    // the items at once. Never create it with the node mutex held around bridge_configure.
    class request_scope {
    public:
        explicit request_scope(const NMOS& node);
        ~request_scope();
        request_scope(const request_scope&) = delete;
        request_scope& operator=(const request_scope&) = delete;

    private:
        const NMOS* previous_;
    };

    // While one lives, the item nmos_id is left out of registration passes: an activation
    // under way, whose device publication would otherwise reach the registry as a version
    // of its own before the activation's. Its end registers what is owed, so the registry
    // receives the item once per activation, in the version the Node API then shows.
    class registration_hold {
    public:
        registration_hold(NMOS& node, std::string nmos_id);
        ~registration_hold();
        registration_hold(const registration_hold&) = delete;
        registration_hold& operator=(const registration_hold&) = delete;

    private:
        NMOS& node_;
        const std::string nmos_id_;
    };

    static std::shared_ptr<device::bridge_interface> create(device::bridge_callback& callback);
    static const bool FactoryRegister;

    explicit NMOS(device::bridge_callback& callback);
    ~NMOS() override;
    NMOS(const NMOS&) = delete;
    NMOS& operator=(const NMOS&) = delete;

    // httprtsp::request_handler_base
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;

    // device::bridge_interface
    bool init_start() override;
    void publish(const std::string& channel, const std::shared_ptr<const Document>& document) override;
    bool set_state(const std::string& path, const Value& value) override;
    void get_state(Value& value, Allocator& allocator) const override;
    void store_state(Value& value, Allocator& allocator) const override;

    // zeroconf::browser_listener: the registry browse's results, posted to the node's
    // strand by its listener (never called on the DNS-SD thread).
    void resolved(int interface, const char* name, const char* type, const char* host, const char* address,
                  unsigned short port, const std::vector<std::string>& txt) override;
    void removed(int interface, const char* name, const char* type) override;

    void Start();
    void NotifyChanges() const;
    std::string GetSearchDomain() const;
    void GetNMOSRegistrationServerConfiguration(Value& value, Allocator& allocator) const;
    void GetNMOSRegistrationServerState(Value& value, Allocator& allocator) const;
    void GetRegistrationServerInformation(Value& value, Allocator& allocator, const char* key,
                                          const RegistrationServerInformation& information) const;

    // Registration client (NMOSRegistration*.cpp). The registry exchanges run on the
    // registration worker: Register, RegisterResource(s) and UnregisterResource only queue
    // them (true when queued); answers are applied later under the node mutex.
    void StartRegistration();
    void ConnectAndRegister();
    // Queues one pass that registers every resource not registered yet, the node and the
    // device included; several calls before it runs make one pass.
    void RegisterUnregistered();
    std::string GetRegistrationText(const NMOSBaseResource& resource) const;
    // Withdraws from the registry in use. keep_items keeps the sessions' items (a change of
    // registry: only a resource whose document then changes takes a new version); without
    // it they go with the switched-off node.
    void StopRegistration(bool keep_items = false);
    // A graceful stop: DELETEs every registered resource, the node last, each bounded by
    // nmos_unregister_timeout and the whole by nmos_unregister_total; waits for it (never
    // under the node mutex, never on the worker).
    void WithdrawOnStop();
    void WithdrawResources(const std::shared_ptr<RegistrationContext>& ctx);
    // The registration's generation after the reset (0: there was no registration).
    unsigned ResetRegistration();
    bool Register();
    bool RegisterResource(NMOSBaseResource* resource);
    bool RegisterResources(const NMOSResourceSet& resources);
    bool UnregisterResource(NMOSBaseResource* resource);
    void Heartbeat();

    // Intake (NMOSIntake.cpp).
    // generation: the set_state count when the device published the document; publication:
    // its place among the device's publications (see m_nPublication).
    void UpdateRoot(const std::shared_ptr<const Document>& document, std::uint64_t generation,
                    std::uint64_t publication);
    void Update(const std::string& path, const std::shared_ptr<const Document>& document);
    void UpdateSessions(const std::string& path, const std::shared_ptr<const Document>& document);
    void UpdateNMOSItem(const std::string& id, NMOSCollectionBase& collection, const Value& value);
    // A sink's document (null: it went) into its receiver, unless a later publication of that
    // sink was taken already (under the mutex). Before the node has its id it is held and
    // applied right after the first whole state, so that no receiver id is made without it.
    // document holds value (null: the sink is not held before the first whole state).
    void UpdateSink(const std::string& id, const Value& value, std::uint64_t publication,
                    const std::shared_ptr<const Document>& document = nullptr);
    // Notes a whole state's sources as taken at its publication (under the mutex).
    void TakeSources(const Value& state, std::uint64_t publication);
    // Every sink of a whole state, as UpdateSink.
    void UpdateReceivers(const Value& state, std::uint64_t publication);
    // The pending single-source publications into their items, each unless a later
    // publication or whole state of that source was taken since; kept while no item may be
    // made yet.
    void UpdateSourceItems();
    void UpdateSourceItemsTimerFunction();
    // Senders, flows and sources withheld (no channel) that the registry holds are
    // withdrawn from it, children first.
    void WithdrawUnavailable();
    // The device lists the senders and receivers served now; a change of them is a change
    // of the device (new version, registered again).
    void RefreshDeviceMembers();

    // Scheduled IS-05 activations: one timer per sender or receiver (by NMOS id) on the
    // node's pool; a new one replaces the item's earlier one. Both under the node mutex.
    // kind: NMOSApi::Kind. The due time is TAI from the system clock and is compared with
    // it again whenever the timer wakes (at least every nmos_activation_recheck), so a
    // clock step does not move it. The due activation runs as a request would (NMOSApi).
    void ScheduleActivation(int kind, const std::string& nmos_id, const Timestamp& due_tai);
    void CancelActivation(const std::string& nmos_id);
    bool HasScheduledActivation(const std::string& nmos_id) const;

    // True while the calling thread is inside a request_scope of this node.
    bool InRequest() const;
    bool MutexHeldByThisThread() const { return m_Mutex.held_by_this_thread(); }
    // The bound port of the API server; 0 without one.
    std::uint16_t GetServerPort() const;
    bool GetEnable() const { return m_bEnable.load(); }
    std::int32_t GetApiPort() const { return m_nApiPort.load(); }

    // Read under the node mutex (tests, the API).
    node_mutex& GetMutex() const { return m_Mutex; }
    const NMOSSelf& GetSelf() const { return m_Self; }
    const NMOSDevices& GetDevices() const { return m_Devices; }
    const NMOSSources& GetSources() const { return m_Sources; }
    const NMOSFlows& GetFlows() const { return m_Flows; }
    const NMOSSenders& GetSenders() const { return m_Senders; }
    const NMOSReceivers& GetReceivers() const { return m_Receivers; }
    bool GetItemsCreated() const { return m_bItemsCreated.load(); }

private:
    friend class NMOSApi;  // the HTTP API (NMOSApi.h) reads and changes the resources

    // The owner let go of its handle (see create): stops the timers and joins the pool.
    void OwnerReleased();
    void destroy();
    // Run task on the pool with a weak reference to the node: post on the intake strand,
    // one at a time in publication order (a sink's state and then its removal must not
    // swap places on the pool's threads), post_strand on the restarts' strand.
    template <class F>
    void post(F task);
    template <class F>
    void post_strand(F task);
    template <class F>
    void post_on(std::shared_ptr<boost::asio::io_service::strand> NMOS::*strand, F task);
    // Makes the pool, its strands and timers unless they exist (under the mutex, after
    // init_start); false once the owner let go.
    bool MakePool();
    // Builds the API server on the current port unless one exists (strand only).
    void BuildServer();
    // Replaces the server by one on the current port (strand only).
    void RebuildServer();
    // set_state without counting it as a new setting (under the mutex).
    bool ApplyState(const std::string& path, const Value& value);
    // get_state notes, on the reading thread, where among the publications the state is
    // read (the device mutex is held): its handover to publish is numbered there, however
    // late it comes.
    void NoteStateRead(const Allocator& allocator) const;
    // The device's last name (m_sDeviceName) into the node's and the device's labels (under
    // the mutex).
    void UpdateName();
    // Forgets the oldest entries of taken for sessions without an item in items once more
    // than nmos_sink_publications_kept of them are kept (under the mutex).
    static void TrimTaken(std::map<std::string, std::uint64_t>& taken, NMOSCollectionBase& items, std::size_t present);
    // Raised around bulk work (a whole state, a list): the device's member lists are made
    // once at its end instead of at every item. Lowered by bulk_scope.
    struct bulk_scope {
        explicit bulk_scope(NMOS& node);
        ~bulk_scope();
        bulk_scope(const bulk_scope&) = delete;
        bulk_scope& operator=(const bulk_scope&) = delete;
        NMOS& node;
    };
    // The IS-05 connections of the saved configuration, for the items still to be made
    // (under the mutex); an older file without them restores none.
    void RestoreConnections(const Value& configuration);
    // "connections" into the saved "NMOS" object: each receiver's sender id with the
    // transport file its sink plays, each sender's receiver id.
    void StoreConnections(Value& nmos, Allocator& allocator) const;

    device::bridge_callback& m_Callback;
    // Written under the mutex by the pool, read without it by status queries.
    std::atomic<bool> m_bItemsCreated{false};
    bool m_bNodeInitialised = false;
    bool m_bRegistryConnected = false;
    bool m_bStartRequested = false;  // Start ran once: a missing server is to be built
    bool m_bInitStarted = false;
    // Set once by MakePool (after the pool and strand exist), read without the mutex.
    std::atomic<bool> m_bPoolReady{false};
    // Set when the owner let go: the pool is stopping and no server is built any more.
    std::atomic<bool> m_bReleased{false};
    std::shared_ptr<httprtsp::io_service_helper> m_pIOPool;
    std::shared_ptr<boost::asio::io_service::strand> m_pStrand;         // restarts
    std::shared_ptr<boost::asio::io_service::strand> m_pIntakeStrand;   // publications
    // API changes and scheduled activations, one at a time: a change waiting for its outcome
    // holds one pool thread, never the reads (GETs answer on the others meanwhile).
    std::shared_ptr<boost::asio::io_service::strand> m_pChangeStrand;
    std::atomic<std::size_t> m_nQueuedChanges{0};
    // Answers one request on the calling thread (NMOSApi).
    void AnswerRequest(const std::shared_ptr<httprtsp::connection>& connection,
                       const std::shared_ptr<const httprtsp::request>& request);
    std::shared_ptr<httprtsp::request_handler> m_pRouter;
    std::shared_ptr<httprtsp::server> m_pServer;
    // Why the last build of the server failed (port and reason); empty once one listens.
    std::string m_sServerError;
    // The registration client's state (the registry client lives there, on its worker);
    // the pointer is guarded by m_Mutex, made on first use. See NMOSRegistration.h.
    std::shared_ptr<RegistrationContext> m_pRegistration;
    friend struct RegistrationAccess;
    std::unique_ptr<boost_helper::deadline_timer> m_pHeartbeatTimer;
    std::unique_ptr<boost_helper::deadline_timer> m_pSourceItemsTimer;
    NMOSResourceSet m_RegisteredResources;
    std::shared_ptr<zeroconf::client> m_pZeroconf;
    std::shared_ptr<zeroconf::browser> m_pBrowser;
    // Guards every member above and below except the atomics and the callback, and every
    // resource. Taken inside the device mutex (see the file comment).
    // Rank 6 in src/THREADS.md.
    mutable node_mutex m_Mutex;
    // Held by each API change (PUT, PATCH, POST) and scheduled activation from start to
    // reply, so changes are made one at a time; taken before the device mutex and the node
    // mutex, and by nothing else. Reads take the node mutex alone.
    // Rank 1 in src/THREADS.md.
    tools::ranked_mutex<std::mutex, tools::lock_rank::nmos_request> m_RequestMutex;
    RegistrationServerInformation m_RegistrationServer;
    std::string m_sAddress;
    std::string m_sSearchDomain;
    std::string m_sFoundSearchDomain;
    std::int32_t m_nMode = 2;
    std::atomic<bool> m_bEnable{false};
    NMOSSelf m_Self;
    NMOSDevices m_Devices;
    NMOSSenders m_Senders;
    NMOSSources m_Sources;
    NMOSReceivers m_Receivers;
    NMOSFlows m_Flows;
    std::atomic<std::int32_t> m_nApiPort{1936};
    // A session publication kept for later: value lies inside document.
    struct HeldPublication {
        std::shared_ptr<const Document> document;
        const Value* value = nullptr;
        std::uint64_t publication = 0;
    };
    std::map<std::string, HeldPublication> m_PendingSourcePublications;
    // Sinks published before the first whole state, applied after it.
    std::map<std::string, HeldPublication> m_EarlySinkPublications;
    // The last publication (or whole state) taken per source id, as m_SinkPublications.
    std::map<std::string, std::uint64_t> m_SourcePublications;
    // The device's name as last taken, and the publication that brought it.
    std::string m_sDeviceName;
    std::uint64_t m_nNamePublication = 0;
    unsigned m_nBulk = 0;
    bool m_bMembersStale = false;
    // The state code of each sink (by id) a request's change made the device publish on
    // the request's own thread; the request clears its sink's entry before it sends.
    std::map<std::string, int> m_RequestSinkCodes;
    // The items held out of registration (registration_hold), by NMOS id, with their holds.
    std::map<std::string, unsigned> m_RegistrationHeld;
    // The device's publications counted in the order it makes them (it publishes under its
    // mutex). A sink's own and its list's publications reach its receiver at once, on the
    // publishing thread, so that the receiver's views are what the device applied last
    // whichever face changed it. A whole state carries the count at which it was read (the
    // device reads it under its mutex, see NoteStateRead), goes through the intake strand
    // and takes no sink or source whose later publication was taken meanwhile, so it never
    // brings back what went after it was read. Both guarded by m_Mutex.
    std::uint64_t m_nPublication = 0;
    // The last publication taken per sink id, also of sinks that went (at most
    // nmos_sink_publications_kept of those).
    std::map<std::string, std::uint64_t> m_SinkPublications;
    // set_state calls so far: a whole state published before the last one carries older
    // settings. The device calls set_state and publish in its own order (its mutex).
    std::atomic<std::uint64_t> m_nStateGeneration{0};
    struct ScheduledActivation {
        std::unique_ptr<boost::asio::steady_timer> timer;
        std::uint64_t generation = 0;  // a timer that fires after its replacement does nothing
        int kind = 0;
        Timestamp due_tai;
    };
    // Arms the entry's timer for the nearer of its due time and the next re-check.
    void ArmActivation(const std::string& nmos_id);
    // Guarded by m_Mutex; at most one per sender and receiver.
    std::map<std::string, ScheduledActivation> m_ScheduledActivations;
    std::uint64_t m_nActivationGeneration = 0;
};

}  // namespace NMOS
}  // namespace device
