// The changes the API's PUT, PATCH and bulk POST make and the scheduled activations: each
// handed to the device without the node mutex, its outcome awaited, and undone when it failed.
#include "Ravenna/device/NMOS/NMOSApi.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Ravenna/device/NMOS/NMOS.h"
#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSApiInternal.h"
#include "device/value_checks.h"
#include "httprtsp/client.h"
#include "httprtsp/header.h"
#include "httprtsp/io_service_helper.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace device {
namespace NMOS {

namespace {

using rapidjson::PoolAllocator;
using rapidjson::PoolDocument;
using rapidjson::PoolValue;
using api_detail::answer_allocator_id;

// The first available item with that NMOS id, or null.
template <class T>
T* Served(const NMOSCollection<T>& collection, const std::string& nmos_id) {
    if (nmos_id.empty()) return nullptr;
    auto it = collection.FindByNMOSId(nmos_id);
    return it != collection.end() && (*it)->IsAvailable() ? it->get() : nullptr;
}

// A resource's IS-04 document as compact text: a PATCH that leaves it as it was keeps the
// resource's version.
std::string IS04Document(const NMOSBaseResource& resource) {
    PoolDocument document(answer_allocator_id);
    document.SetObject();
    resource.Get(document, document.GetAllocator());
    return rapidjson::ConstValueRef(document).ToString();
}

// Whether the device took nothing because it takes no change now (starting, stopping).
bool Unavailable(const std::exception& e) { return dynamic_cast<const device::unavailable*>(&e) != nullptr; }

// Whether the device applied a change it then failed to save (it stays applied).
bool AppliedNotSaved(const std::exception& e) {
    static const std::string prefix = "Applied but not saved";
    return std::string(e.what()).compare(0, prefix.size(), prefix) == 0;
}

// The item find gives once pending(item) no longer holds, waited for without the node
// mutex (the device publishes from its own threads too) and at most
// nmos_activation_outcome_timeout; null when the item went.
template <class Find, class Pending, class Lock>
auto* WaitWhilePending(Find find, Pending pending, Lock& lock) {
    const auto end = std::chrono::steady_clock::now() + tools::limits::nmos_activation_outcome_timeout;
    for (;;) {
        auto* item = find();
        if (!item || !pending(*item) || std::chrono::steady_clock::now() >= end) return item;
        lock.unlock();
        std::this_thread::sleep_for(tools::limits::nmos_activation_outcome_poll);
        lock.lock();
    }
}

bool Failed(int code) { return code < 0 && code != no_state_code; }

// A receiver took what its sink is given as its connection before the message went (its
// ScheduledMessage); a sender follows its source's publications alone.
void AbortActivation(NMOSReceiver& receiver) { receiver.AbortActivation(); }
void AbortActivation(NMOSSender&) {}
// A receiver switched off has no stream to fail: whatever code its sink keeps, the source
// is cleared as asked.
bool SwitchedOff(const NMOSReceiver& receiver) { return !receiver.GetStagedData().master_enable; }
bool SwitchedOff(const NMOSSender&) { return false; }
// Whether the item's session still holds what message gave it: no whole document of the
// session (a sink's, a source's) was taken since updates_before (a publication of the state
// alone tells nothing of who set it), or the last one holds it.
std::uint64_t SessionUpdates(const NMOSReceiver& receiver) { return receiver.GetSinkUpdates(); }
std::uint64_t SessionUpdates(const NMOSSender& sender) { return sender.GetSourceUpdates(); }
bool Holds(const NMOSReceiver& receiver, const PoolValue& message, std::uint64_t updates_before) {
    return receiver.GetSinkUpdates() == updates_before || receiver.SinkHolds(message);
}
bool Holds(const NMOSSender& sender, const PoolValue& message, std::uint64_t updates_before) {
    return sender.GetSourceUpdates() == updates_before || sender.SourceHolds(message);
}

struct no_requests : httprtsp::request_handler_base {
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
};

// The body of a 200 answer to a GET of href ("http://" only) on loop, within
// nmos_activation_outcome_timeout; false when none came. Waited for with no lock of the
// node's held but the request lock.
bool Fetch(const std::string& href, const std::shared_ptr<boost::asio::io_service>& loop, std::string& body) {
    if (href.rfind("http://", 0) != 0 || !loop) return false;
    const httprtsp::uri parsed(href);
    auto request = std::make_shared<httprtsp::request>("GET", parsed.path.empty() ? "/" : parsed.path, "HTTP/1.1");
    request->add_header("Host", parsed.authority);
    request->add_header(httprtsp::header::accept, "application/sdp, */*");
    auto done = std::make_shared<std::promise<std::shared_ptr<const httprtsp::reply>>>();
    std::future<std::shared_ptr<const httprtsp::reply>> answer = done->get_future();
    std::shared_ptr<httprtsp::client> client;
    try {
        client = std::make_shared<httprtsp::client>(parsed.host(), parsed.port(), std::make_shared<no_requests>(), loop, 0);
        client->issue_request_async(request, tools::limits::nmos_activation_outcome_timeout,
                                    [done](std::shared_ptr<const httprtsp::reply> reply) { done->set_value(std::move(reply)); });
    } catch (const std::exception& e) {
        RV_LOG_LIMITED(4, "NMOS: the target's transport file %s not fetched: %s\n", href.c_str(), e.what());
        return false;
    }
    // The client answers exactly once within its deadline; the margin only keeps a stopping
    // pool from holding the change for ever.
    if (answer.wait_for(tools::limits::nmos_activation_outcome_timeout * 2) != std::future_status::ready) return false;
    const std::shared_ptr<const httprtsp::reply> reply = answer.get();
    client->disconnect();
    if (!reply || reply->status_code != 200 || !reply->body) return false;
    body.assign(reply->body->begin(), reply->body->end());
    return true;
}

}  // namespace

// --- changes -------------------------------------------------------------------------------

void NMOSApi::Configure(const PoolValue& message, Lock& lock) {
    lock.unlock();
    struct relock {
        Lock& lock;
        ~relock() { lock.lock(); }
    } again{lock};
    m_Node.m_Callback.bridge_configure(message);
}

std::string NMOSApi::DestinationInUse(const NMOSSender& sender) const {
    for (unsigned leg = 0; leg < 2; ++leg) {
        std::string ip, port;
        if (!sender.StagedDestination(leg, ip, port)) continue;
        for (const auto& other : m_Node.m_Senders) {
            // A parked sender sends nothing: its destination is free for another.
            if (other.get() == &sender || !other->GetActiveData().master_enable) continue;
            const NMOSSenderTransportParams& used = other->GetActiveData().transport_params[leg];
            if (used.destination_ip == ip && used.destination_port == port)
                return "\"transport_params\"[" + std::to_string(leg) + "]: " + ip + " port " + port +
                       " is the destination of sender " + other->GetNMOSId();
        }
    }
    return std::string();
}

int NMOSApi::SinkOutcome(const std::string& session_id) {
    auto it = m_Node.m_RequestSinkCodes.find(session_id);
    if (it == m_Node.m_RequestSinkCodes.end()) return no_state_code;
    const int code = it->second;
    m_Node.m_RequestSinkCodes.erase(it);
    return code;
}

int NMOSApi::SenderOutcome(const std::string& nmos_id, const PoolValue& message, std::uint64_t updates, bool& held,
                           Lock& lock) {
    held = true;
    // What the device's other threads published of the source meanwhile is taken first: the
    // outcome of this change, or another face's change.
    auto find = [&] {
        if (!m_Node.m_PendingSourcePublications.empty()) m_Node.UpdateSourceItems();
        return Served(m_Node.m_Senders, nmos_id);
    };
    auto superseded = [&](const NMOSSender& s) { return !Holds(s, message, updates); };
    auto pending = [&](const NMOSSender& s) { return !superseded(s) && s.OutcomePending(); };
    const NMOSSender* sender = WaitWhilePending(find, pending, lock);
    if (!sender) return no_state_code;
    if (superseded(*sender)) {
        held = false;
        return no_state_code;
    }
    return sender->GetStateCode();
}

std::function<bool()> NMOSApi::StillHolds(Kind kind, const std::string& nmos_id, const PoolValue& message,
                                          std::uint64_t updates) {
    return [this, kind, nmos_id, &message, updates] {
        std::lock_guard<node_mutex> hold(m_Node.m_Mutex);
        if (kind == Receivers) {
            const NMOSReceiver* receiver = Served(m_Node.m_Receivers, nmos_id);
            return receiver && Holds(*receiver, message, updates);
        }
        // A source's publications wait for the intake: the ones made so far count.
        if (!m_Node.m_PendingSourcePublications.empty()) m_Node.UpdateSourceItems();
        const NMOSSender* sender = Served(m_Node.m_Senders, nmos_id);
        return sender && Holds(*sender, message, updates);
    };
}

void NMOSApi::Undo(const PoolValue* message, const std::function<bool()>& holds, Lock& lock) {
    if (!message) return;
    lock.unlock();
    struct relock {
        Lock& lock;
        ~relock() { lock.lock(); }
    } again{lock};
    try {
        // Decided where it is applied: a change another face makes up to then stays.
        if (!m_Node.m_Callback.bridge_configure_if(*message, holds))
            RV_LOG_LIMITED(5, "NMOS: nothing put back: another face changed the session first\n");
    } catch (const std::exception& e) {
        RV_LOG_LIMITED(3, "NMOS: putting back what the device had failed: %s\n", e.what());
    }
}

ConnectionResponse NMOSApi::PatchItem(Kind kind, const PoolValue& body, const std::string& nmos_id,
                                      PoolValue& response, PoolAllocator& allocator, Lock& lock, std::string& why) {
    return kind == Senders ? PatchSender(body, nmos_id, response, allocator, lock, why)
                           : PatchReceiver(body, nmos_id, response, allocator, lock, why);
}

ConnectionResponse NMOSApi::PatchSender(const PoolValue& body, const std::string& nmos_id, PoolValue& response,
                                        PoolAllocator& allocator, Lock& lock, std::string& why) {
    NMOSSender* sender = Served(m_Node.m_Senders, nmos_id);
    if (!sender) return ConnectionNotFound;
    const std::string before = IS04Document(*sender);
    NMOSSender::StagedPatch staged = sender->StagePatch(body, response, allocator);
    why = staged.why;
    ConnectionResponse result = staged.result;
    // What the device would refuse at the activation is refused now, scheduled or not.
    if (result == ConnectionSuccess && staged.changed &&
        (staged.activation.mode == ActivationRequest::Immediate || staged.activation.Scheduled())) {
        const std::string in_use = DestinationInUse(*sender);
        if (!in_use.empty()) {
            why = in_use;
            RV_LOG_LIMITED(4, "NMOS sender %s: PATCH refused: %s\n", nmos_id.c_str(), why.c_str());
            sender->UndoStaging();
            return ConnectionBadRequest;
        }
    }
    if (!staged.answered) {
        // Registered once, as the activation leaves it (the source's publication included).
        const NMOS::registration_hold hold(m_Node, nmos_id);
        m_Node.CancelActivation(nmos_id);
        result = ConnectionSuccess;
        if (staged.message) {
            const auto undo = sender->UndoMessage();
            const NMOSSenderConnectionData active_before = sender->GetActiveData();
            const std::uint64_t updates = sender->GetSourceUpdates();
            sender->ExpectOutcome();
            try {
                Configure(*staged.message, lock);
            } catch (const std::exception& e) {
                const bool applied = AppliedNotSaved(e);
                why = applied ? e.what() : std::string("the device refused the change: ") + e.what();
                RV_LOG_LIMITED(4, "NMOS sender %s: %s\n", nmos_id.c_str(), why.c_str());
                if (!applied) {
                    // Refused: the client's request, not a fault here.
                    if (Served(m_Node.m_Senders, nmos_id) == sender) sender->UndoStaging();
                    if (Unavailable(e)) {
                        why = e.what();
                        return ConnectionUnavailable;
                    }
                    return ConnectionBadRequest;
                }
                // Applied (only its save failed): activated as the device now does it.
                result = ConnectionNotSaved;
            }
            auto find = [&] { return Served(m_Node.m_Senders, nmos_id); };
            // Another face may change the source while the outcome is awaited: its state is
            // then that face's outcome, this change stands as taken, and what the other face
            // set is never undone from here.
            bool held = true;
            const int code = SenderOutcome(nmos_id, *staged.message, updates, held, lock);
            if (find() != sender) {
                RV_LOG_LIMITED(4, "NMOS sender %s went while its change was applied.\n", nmos_id.c_str());
                return ConnectionNotFound;
            }
            if (!held)
                RV_LOG_LIMITED(5, "NMOS sender %s: activation taken; its source was changed by another face since\n",
                               nmos_id.c_str());
            if (Failed(code)) {
                why = StateCodeReason(code, false);
                RV_LOG_LIMITED(4, "NMOS sender %s: activation undone: %s\n", nmos_id.c_str(), why.c_str());
                // Active as before first: the device's publication of what it is given back
                // then reads as no change.
                sender->RestoreActive(active_before);
                Undo(undo.get(), StillHolds(Senders, nmos_id, *staged.message, sender->GetSourceUpdates()), lock);
                if (find() != sender) return ConnectionNotFound;
                sender->UndoStaging();
                return StateCodeIsConstraint(code, false) ? ConnectionBadRequest : ConnectionFailed;
            }
        }
        sender->ActivatePatch(response, allocator);
        // An activation applied the staged set again: a new version, changed or not.
        sender->MarkChanged();
        return result;
    } else if (result == ConnectionSuccess && staged.changed) {
        result = Schedule(Senders, nmos_id, staged.activation, sender->GetStagedData().activation_time);
    }
    // Only what the IS-04 document shows takes a new version (and a registry update).
    if ((result == ConnectionSuccess || result == ConnectionScheduled) && IS04Document(*sender) != before)
        sender->MarkChanged();
    return result;
}

ConnectionResponse NMOSApi::PatchReceiver(const PoolValue& body, const std::string& nmos_id, PoolValue& response,
                                          PoolAllocator& allocator, Lock& lock, std::string& why) {
    NMOSReceiver* receiver = Served(m_Node.m_Receivers, nmos_id);
    if (!receiver) return ConnectionNotFound;
    receiver->SetDeviceSampleRate(std::uint32_t(std::max(0, m_Node.m_Flows.GetSampleRate())));
    const std::string before = IS04Document(*receiver);
    const NMOSReceiver::StagedPatch staged = receiver->StagePatch(body, response, allocator);
    why = staged.why;
    ConnectionResponse result = staged.result;
    if (!staged.answered) {
        const NMOS::registration_hold hold(m_Node, nmos_id);
        m_Node.CancelActivation(nmos_id);
        bool refused = false, not_saved = false, unavailable = false;
        if (staged.message) {
            const auto undo = receiver->UndoMessage();
            const NMOSReceiverConnectionData active_before = receiver->GetActiveData();
            m_Node.m_RequestSinkCodes.erase(receiver->GetId());
            const std::uint64_t updates = receiver->GetSinkUpdates();
            try {
                Configure(*staged.message, lock);
            } catch (const std::exception& e) {
                not_saved = AppliedNotSaved(e);
                refused = !not_saved;
                unavailable = Unavailable(e);
                why = not_saved || unavailable ? e.what() : std::string("the device refused the change: ") + e.what();
                RV_LOG_LIMITED(4, "NMOS receiver %s: %s\n", nmos_id.c_str(), why.c_str());
            }
            auto find = [&] { return Served(m_Node.m_Receivers, nmos_id); };
            if (find() != receiver) {
                RV_LOG_LIMITED(4, "NMOS receiver %s went while its change was applied.\n", nmos_id.c_str());
                return ConnectionNotFound;
            }
            // Another face may have changed the sink since the message went: its state is
            // then that face's outcome, and what it set is never undone from here.
            // The code the change made the device publish (on this thread: this change's own
            // outcome); none published: the sink's state did not move, so it is the one it
            // had (a sink refused before stays refused), unless another face's change
            // replaced it since (then it is that face's outcome, and its change stays).
            // Only a sink that still holds what this change gave it is given back.
            int code = refused ? no_state_code : SinkOutcome(receiver->GetId());
            const bool held = !refused && Holds(*receiver, *staged.message, updates);
            if (!refused && code == no_state_code && held) code = receiver->GetStateCode();
            if (Failed(code) && !SwitchedOff(*receiver)) {
                why = StateCodeReason(code, true);
                RV_LOG_LIMITED(4, "NMOS receiver %s: activation %s: %s\n", nmos_id.c_str(),
                               held ? "undone" : "failed (its sink was changed by another face since)", why.c_str());
                receiver->AbortActivation();
                receiver->RestoreActive(active_before);
                if (held)
                    Undo(undo.get(), StillHolds(Receivers, nmos_id, *staged.message, receiver->GetSinkUpdates()), lock);
                if (find() != receiver) return ConnectionNotFound;
                receiver->RefusePatch(response, allocator);
                return StateCodeIsConstraint(code, true) ? ConnectionBadRequest : ConnectionFailed;
            }
        }
        if (refused) {
            const ConnectionResponse refusal = receiver->RefusePatch(response, allocator);
            return unavailable ? ConnectionUnavailable : refusal;
        }
        // Applied (its save may have failed): activated as the device now does it, and an
        // activation applied the staged set again: a new version, changed or not.
        receiver->ActivatePatch(response, allocator);
        receiver->MarkChanged();
        return not_saved ? ConnectionNotSaved : ConnectionSuccess;
    } else if (result == ConnectionSuccess && staged.changed) {
        result = Schedule(Receivers, nmos_id, staged.activation, receiver->GetStagedData().activation_time);
    }
    if ((result == ConnectionSuccess || result == ConnectionScheduled) && IS04Document(*receiver) != before)
        receiver->MarkChanged();
    return result;
}

ConnectionResponse NMOSApi::Schedule(Kind kind, const std::string& nmos_id, const ActivationRequest& activation,
                                     const Timestamp& due_tai) {
    if (activation.Scheduled()) {
        m_Node.ScheduleActivation(int(kind), nmos_id, due_tai);
        return ConnectionScheduled;
    }
    if (activation.mode == ActivationRequest::Cancel) m_Node.CancelActivation(nmos_id);
    return ConnectionSuccess;
}

void NMOSApi::RunScheduledActivation(Kind kind, const std::string& nmos_id, std::uint64_t generation) {
    // As a request: one change at a time, the device's publication applied on this thread.
    std::lock_guard serial(m_Node.m_RequestMutex);
    NMOS::request_scope mark(m_Node);
    Lock lock(m_Node.m_Mutex);
    auto entry = m_Node.m_ScheduledActivations.find(nmos_id);
    if (entry == m_Node.m_ScheduledActivations.end() || entry->second.generation != generation) return;
    m_Node.m_ScheduledActivations.erase(entry);
    // find gives the item again after the node mutex was released: one deleted meanwhile
    // (a session removed over REST) is gone, and one made again under the same id has no
    // pending activation.
    auto run = [&](auto find) {
        auto* item = find();
        if (!item || !item->HasPendingActivation()) return;
        const NMOS::registration_hold hold(m_Node, nmos_id);
        const std::string type = item->GetType();
        const auto message = item->ScheduledMessage();
        bool applied = true;
        if (message) {
            const auto undo = item->UndoMessage();
            const auto active_before = item->GetActiveData();
            const std::string session_id = item->GetId();
            item->ExpectOutcome();
            m_Node.m_RequestSinkCodes.erase(session_id);
            const std::uint64_t updates = SessionUpdates(*item);
            try {
                Configure(*message, lock);
            } catch (const std::exception& e) {
                applied = AppliedNotSaved(e);
                RV_LOG_LIMITED(4, "NMOS %s %s: the device %s the scheduled change: %s\n", type.c_str(), nmos_id.c_str(),
                               applied ? "applied but did not save" : "refused", e.what());
            }
            bool held = applied;
            int code = no_state_code;
            if (applied && kind == Receivers)
                code = SinkOutcome(session_id);
            else if (applied)
                code = SenderOutcome(nmos_id, *message, updates, held, lock);
            item = find();
            if (!item || !item->HasPendingActivation()) {
                RV_LOG_LIMITED(4, "NMOS %s %s went while its scheduled change was applied.\n", type.c_str(),
                               nmos_id.c_str());
                return;
            }
            // A sink's code published on this thread is this activation's own outcome; without
            // one, a session another face changed since shows that face's outcome. What another
            // face set is never undone here.
            if (applied && kind == Receivers) {
                held = Holds(*item, *message, updates);
                if (held && code == no_state_code) code = item->GetStateCode();
            }
            if (Failed(code) && !SwitchedOff(*item)) {
                RV_LOG_LIMITED(4, "NMOS %s %s: scheduled activation %s: %s\n", type.c_str(), nmos_id.c_str(),
                               held ? "undone" : "failed (changed by another face since)",
                               StateCodeReason(code, kind == Receivers).c_str());
                AbortActivation(*item);
                item->RestoreActive(active_before);
                if (held) Undo(undo.get(), StillHolds(kind, nmos_id, *message, SessionUpdates(*item)), lock);
                item = find();
                if (!item || !item->HasPendingActivation()) return;
                applied = false;
            }
        }
        if (!applied) {
            item->AbandonScheduled();
            return;
        }
        item->ActivateScheduled();
        // An activation applied the staged set again: a new version, changed or not.
        item->MarkChanged();
        RV_LOG_LIMITED(6, "NMOS %s %s: scheduled activation carried out.\n", type.c_str(), nmos_id.c_str());
    };
    if (kind == Senders)
        run([&] { return Served(m_Node.m_Senders, nmos_id); });
    else
        run([&] { return Served(m_Node.m_Receivers, nmos_id); });
}

int NMOSApi::PutReceiver(const PoolValue& body, const std::string& nmos_id, Lock& lock) {
    NMOSReceiver* receiver = Served(m_Node.m_Receivers, nmos_id);
    if (!receiver) return httprtsp::reply::not_found;
    const bool was_pending = receiver->HasPendingActivation();
    std::shared_ptr<PoolDocument> message;
    const NMOSReceiver::PutResult result = receiver->StagePut(body, message);
    if (result == NMOSReceiver::PutRefused) return httprtsp::reply::bad_request;
    const NMOS::registration_hold hold(m_Node, nmos_id);
    if (message) {
        const auto undo = receiver->UndoMessage();
        const int code_before = receiver->GetStateCode();
        // Taken before the change is sent: the device may publish the sink's outcome on this
        // thread, inside Configure.
        const std::uint64_t updates = receiver->GetSinkUpdates();
        const bool off = body.IsObject() && body.MemberCount() == 0;
        if (!off) {
            // One port rule on every path: the sender's transport file, as the sink would
            // fetch it, is checked as a PATCH's would be, and what a PATCH would refuse is
            // refused before the sink plays it. A file that cannot be fetched now is left to
            // the sink (its outcome is awaited below).
            const std::string href = receiver->GetManifestHref();
            const std::shared_ptr<boost::asio::io_service> loop =
                m_Node.m_pIOPool ? m_Node.m_pIOPool->io_service_ : nullptr;
            std::string file;
            lock.unlock();
            bool fetched = false;
            {
                struct relock {
                    Lock& lock;
                    ~relock() { lock.lock(); }
                } again{lock};
                fetched = Fetch(href, loop, file);
            }
            if (Served(m_Node.m_Receivers, nmos_id) != receiver) return httprtsp::reply::not_found;
            std::string why;
            if (fetched && !receiver->TakesTransportFile(file, why)) {
                m_sWhy = "the sender's transport file (" + href + "): " + why;
                RV_LOG_LIMITED(4, "NMOS receiver %s: target refused: %s\n", nmos_id.c_str(), m_sWhy.c_str());
                receiver->UnstagePut();
                return httprtsp::reply::bad_request;
            }
        }
        try {
            Configure(*message, lock);
        } catch (...) {
            // Refused: the same target sent again is tried again.
            if (Served(m_Node.m_Receivers, nmos_id) == receiver) receiver->UnstagePut();
            throw;
        }
        auto find = [&] { return Served(m_Node.m_Receivers, nmos_id); };
        if (find() != receiver) {
            RV_LOG_LIMITED(4, "NMOS receiver %s went while its change was applied.\n", nmos_id.c_str());
            return httprtsp::reply::not_found;
        }
        if (!off) {
            // The sink fetches the sender's SDP on the device's threads: its outcome is waited
            // for (bounded, without the node mutex), so that a sender the sink cannot play is
            // refused and given back instead of being accepted to fail.
            // A sink another face changed since (a publication that no longer holds this
            // target) ends the wait: its state is that face's outcome, and the target stands
            // as accepted; what the other face set is never undone from here.
            auto superseded = [&](const NMOSReceiver& r) {
                return r.GetSinkUpdates() != updates && !r.SinkHolds(*message);
            };
            auto pending = [&](const NMOSReceiver& r) {
                if (superseded(r)) return false;
                const int code = r.GetStateCode();
                return code == 0 || code == 1 || code == no_state_code ||
                       (code == code_before && r.GetSinkUpdates() == updates);
            };
            auto same = [&]() -> NMOSReceiver* { return find() == receiver ? receiver : nullptr; };
            if (!WaitWhilePending(same, pending, lock)) return httprtsp::reply::not_found;
            const int code = receiver->GetStateCode();
            if (superseded(*receiver)) {
                RV_LOG_LIMITED(5, "NMOS receiver %s: target accepted; its sink was changed by another face since\n",
                               nmos_id.c_str());
            } else if (!pending(*receiver) && Failed(code)) {
                m_sWhy = StateCodeReason(code, true);
                RV_LOG_LIMITED(4, "NMOS receiver %s: target undone: %s\n", nmos_id.c_str(), m_sWhy.c_str());
                receiver->UnstagePut();
                Undo(undo.get(), StillHolds(Receivers, nmos_id, *message, receiver->GetSinkUpdates()), lock);
                if (find() != receiver) return httprtsp::reply::not_found;
                return StateCodeIsConstraint(code, true) ? httprtsp::reply::bad_request
                                                          : httprtsp::reply::internal_server_error;
            }
        }
    }
    // Activated at once: a scheduled activation waiting is superseded.
    if (was_pending) m_Node.CancelActivation(nmos_id);
    // An activation: a new version, changed or not.
    if (result == NMOSReceiver::PutChanged) receiver->MarkChanged();
    return httprtsp::reply::accepted;
}

}  // namespace NMOS
}  // namespace device
