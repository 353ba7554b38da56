#pragma once
// What the registration client's sources share: the node's private side for their own
// functions, one per concern file. Private to this folder; nothing else includes it.
// Threads and locks: see NMOSRegistration.h.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSRegistration.h"

namespace device {
namespace NMOS {

// The node's private side, for the registration client's own functions.
struct RegistrationAccess {
    // One request to the registry and its outcome.
    struct answer {
        bool answered = false;
        int status = 0;
    };
    struct pending_post;

    // A registry answer that asks the node to try again later or elsewhere.
    static bool server_error(int status) { return status >= 500 && status <= 599; }

    // The registration pass, its versions, the withdrawal and the DELETE bookkeeping
    // (NMOSRegistration.cpp).
    static void new_generation(RegistrationContext& ctx);
    static void delete_queued(RegistrationContext& ctx, const std::string& target);
    static void delete_done(RegistrationContext& ctx, const std::string& target);
    static bool delete_pending(RegistrationContext& ctx, const std::string& target);
    static void owe_delete(RegistrationContext& ctx, const std::string& target);
    static void forget_owed_deletes(RegistrationContext& ctx);
    static void children_first(std::vector<std::string>& targets);
    static void send_delete(RegistrationContext& ctx, const std::string& target);
    static bool send_owed_deletes(RegistrationContext& ctx);
    static NMOSBaseResource* find(NMOS& node, const std::string& type, const std::string& id);
    static void clear_flags(NMOS& node);
    static bool fill(NMOS& node, RegistrationContext& ctx, pending_post& p);
    static std::string device_text(NMOS& node, RegistrationContext& ctx, const NMOSBaseResource& device,
                                   bool& complete);
    static std::vector<pending_post> build(NMOS& node, RegistrationContext& ctx, bool full);
    static bool has_unregistered(NMOS& node, RegistrationContext& ctx);
    static void lost_below(NMOS& node, const std::string& type);
    static bool hand_over(NMOS& node, RegistrationContext& ctx);
    static void take_handover(NMOS& node, RegistrationContext& ctx);
    static void adopt_inherited(NMOS& node, RegistrationContext& ctx);
    static std::string plural_target(const std::string& type, const std::string& id);
    static void run_pass(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                         unsigned generation, bool full);

    // Finding the registry and choosing one: fail-over and back-off
    // (NMOSRegistrationDiscovery.cpp).
    static std::shared_ptr<RegistrationContext> context(NMOS& node);
    static void schedule_retry(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx);
    static void registry_failed(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx);
    static void succeeded(RegistrationContext& ctx);
    static bool choose(NMOS& node, RegistrationContext& ctx);
    static bool fail_over(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx);
    static void start_browse(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx);

    // The connection, one HTTP exchange, and the heartbeats that say whether the registry
    // still holds the node (NMOSRegistrationExchange.cpp).
    static answer exchange(RegistrationContext& ctx, const std::string& method, const std::string& target,
                           const std::string* body, std::chrono::milliseconds timeout = {});
    static void close_on_its_loop(RegistrationContext& ctx, const std::shared_ptr<httprtsp::client>& client);
    static void drop_client(RegistrationContext& ctx);
    static void release_client(RegistrationContext& ctx);
    static void run_connect(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                            unsigned generation, const std::string& host, const std::string& port);
    static bool unregister_node(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                                unsigned generation, const std::string& target);
    static bool probe_registry(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                               unsigned generation, const std::string& target);
    static bool send_due_heartbeat(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                                   unsigned generation);
    static void start_heartbeat(NMOS& node, const std::shared_ptr<RegistrationContext>& ctx);
    static void run_heartbeat(const std::weak_ptr<NMOS>& weak, const std::shared_ptr<RegistrationContext>& ctx,
                              unsigned generation);
};

}  // namespace NMOS
}  // namespace device
