#pragma once
// The node's HTTP API: the IS-04 Node API v1.2 (self, devices, sources, flows, senders,
// receivers; collections under v1.0 answer 409 with their v1.2 Location) and the IS-05
// Connection API v1.0 (single and bulk senders and receivers: constraints, staged, active,
// transport files; PATCH of staged parameters, bulk POST, and the IS-04 target PUT).
//
// One NMOSApi answers one request for its node (NMOS::handle_request makes it). Changes
// (PUT, PATCH, POST) to one node are made one at a time, on the node's changes strand: each
// holds the node's request mutex from start to reply, and the node mutex while it reads or
// changes resources. Reads (GET, HEAD, OPTIONS) take the node mutex alone, on any pool
// thread, and answer while a change waits for its outcome.
//
// Lock order: request mutex, then the device mutex, then the node mutex. A PUT or PATCH
// checks and stages under the node mutex, releases it, hands the configuration message
// to the device (bridge_configure takes the device mutex and publishes the change back
// into the node, which takes the node mutex), and takes the node mutex again to activate
// and answer. The device's mutex is never waited for with the node mutex held, and
// nothing but a request takes the request mutex. The thread's in-request mark stays set
// across the call, so the device's publication of a changed source is applied to its
// items at once on this thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "httprtsp/connection.h"
#include "tools/json.h"

namespace device {
namespace NMOS {

class NMOS;
class node_mutex;
class NMOSSender;

class NMOSApi {
public:
    explicit NMOSApi(NMOS& node) : m_Node(node) {}
    NMOSApi(const NMOSApi&) = delete;
    NMOSApi& operator=(const NMOSApi&) = delete;

    // Answers request on connection (nothing for an empty request). Exceptions of the
    // resources and of the device leave it with every lock released; the HTTP layer
    // then answers 500.
    void handle_request(const std::shared_ptr<httprtsp::connection>& connection,
                        const std::shared_ptr<const httprtsp::request>& request);

    // GET of a Node API collection (empty id) or item under version "v1.0" or "v1.2":
    // 200, 404 for an unknown item, 409 for v1.0 (value null, location set).
    int PrepareNodeAPIResponse(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                               const std::string& version, const std::string& id,
                               const NMOSCollectionBase& collection, std::string& location) const;
    // GET of a Connection API list, item or sub-resource; rest is the path after the
    // collection's "/": 200, 307 (value null, location set) or 404.
    int PrepareConnectionAPIResponse(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                     const std::string& rest, const NMOSCollectionBase& collection,
                                     std::string& location) const;

    // methods: what the request's path takes (Access-Control-Allow-Methods); the allowed
    // headers are those the request's preflight asks for (header names, bounded), else
    // "Content-Type, Accept".
    static void AllowCrossOriginRequests(httprtsp::reply& reply, const std::string& methods,
                                         const httprtsp::request& request);
    static void SetContentTypeApplicationJson(httprtsp::reply& reply);
    // The reply to a request the HTTP layer refused before it reached a route (a body too
    // long, a method no route has, a target that does not read): a JSON error body with
    // the cross-origin headers, as every answer of the node.
    static std::shared_ptr<httprtsp::reply> Refusal(const httprtsp::request& head, int status);
    // The 503 of a change that finds too many changes waiting already.
    static std::shared_ptr<httprtsp::reply> Busy(const httprtsp::request& request);

    enum Kind { Senders, Receivers };

private:
    typedef std::unique_lock<node_mutex> Lock;

    // The methods path takes, as an Allow header lists them; empty when no route takes it.
    std::string Allow(const std::string& path) const;
    int Get(const std::string& path, rapidjson::PoolDocument& answer, std::string& location) const;
    // The IS-04 target: 202 with the body (a sender, or {} to unsubscribe), 400 for any
    // other body, 404 for an unknown receiver.
    int Put(const std::string& path, const httprtsp::request& request, rapidjson::PoolDocument& answer, Lock& lock);
    int Patch(const std::string& path, const httprtsp::request& request, rapidjson::PoolDocument& answer, Lock& lock);
    int Post(const std::string& path, const httprtsp::request& request, rapidjson::PoolDocument& answer, Lock& lock);
    // Every item of a bulk body patched in order: 200 with the results, 400 for a body
    // that is not JSON or not an array, or an item without a string "id" or "params".
    int HandleBulkPost(const std::string& body, Kind kind, rapidjson::PoolDocument& answer, Lock& lock);

    // One PATCH of the staged parameters of an item; response is an empty object on
    // entry and holds what the item answered.
    // why: the reason of a refusal (400, 423). A scheduled activation answers
    // ConnectionScheduled (202) and leaves its timer with the node. The version changes
    // only when the IS-04 document does.
    ConnectionResponse PatchSender(const rapidjson::PoolValue& body, const std::string& nmos_id,
                                   rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator, Lock& lock,
                                   std::string& why);
    ConnectionResponse PatchReceiver(const rapidjson::PoolValue& body, const std::string& nmos_id,
                                     rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator, Lock& lock,
                                     std::string& why);
    ConnectionResponse PatchItem(Kind kind, const rapidjson::PoolValue& body, const std::string& nmos_id,
                                 rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator, Lock& lock,
                                 std::string& why);
    // An accepted PATCH answered without an activation now: its timer set for due_tai
    // (202), a cancellation or a staging only (200).
    ConnectionResponse Schedule(Kind kind, const std::string& nmos_id, const ActivationRequest& activation,
                                const Timestamp& due_tai);
    // Why the destination an activation of sender's staged set sends to is another
    // sender's (the device takes no two sources to one destination); empty when it is not.
    std::string DestinationInUse(const NMOSSender& sender) const;
    // The state code the device published on this thread for the sink session_id since
    // its entry was cleared (taken); no_state_code when none.
    int SinkOutcome(const std::string& session_id);
    // The outcome of the activation message of the sender nmos_id just applied (its source
    // publications until then taken updates): the source's state code once no longer
    // pending, waited for without the node mutex and at most
    // nmos_activation_outcome_timeout; no_state_code when the sender went. held is false
    // (and the code no_state_code) once another face changed the source since: a source
    // document that no longer holds message is that face's outcome, not this change's.
    int SenderOutcome(const std::string& nmos_id, const rapidjson::PoolValue& message, std::uint64_t updates,
                      bool& held, Lock& lock);
    // Whether the session of item nmos_id still holds what message (an activation's) gave
    // it: no document of it taken since updates, or the last one holds it. Asked by the
    // device under its mutex, right before an undo is applied.
    std::function<bool()> StillHolds(Kind kind, const std::string& nmos_id, const rapidjson::PoolValue& message,
                                     std::uint64_t updates);
    // Sends the message that puts back what an undone activation changed, applied only if
    // holds() (asked under the device mutex) says the session is still as the activation
    // left it; a refusal is only logged.
    void Undo(const rapidjson::PoolValue* message, const std::function<bool()>& holds, Lock& lock);
    // The IS-04 target: an HTTP status.
    int PutReceiver(const rapidjson::PoolValue& body, const std::string& nmos_id, Lock& lock);

    // Hands message to the device with the node mutex released; it is held again when
    // this returns or throws.
    void Configure(const rapidjson::PoolValue& message, Lock& lock);

public:
    // Carries out the scheduled activation of the item nmos_id (on the node's pool, when
    // its timer fell due): one change at a time with the requests, the message sent
    // without the node mutex.
    void RunScheduledActivation(Kind kind, const std::string& nmos_id, std::uint64_t generation);

private:
    // Why the last PATCH was refused (the 400's "debug").
    std::string m_sWhy;

    NMOS& m_Node;
};

}  // namespace NMOS
}  // namespace device
