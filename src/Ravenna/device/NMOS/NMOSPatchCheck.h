#pragma once
// The PATCH of a sender's or a receiver's staged parameters, checked whole before anything
// of it is staged: the body's members and their types, the peer's id, the activation, a
// receiver's transport file and each leg's transport parameters. Senders and receivers
// differ only in what they name here (PatchRules); what depends on their state beyond that
// (a sender's destination, a receiver's transport file) they check in leg_check or after.

#include <cstddef>
#include <functional>
#include <string>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSHostInformation.h"
#include "tools/json.h"

namespace device {
namespace NMOS {

// How a member of a "transport_params" leg is checked.
enum class LegRule {
    InterfaceAddress,     // "auto" or the address of the leg's own interface
    AnyInterfaceAddress,  // "auto" or the address of any of the node's interfaces
    Destination,          // "auto" or an IPv4 address destination_fault takes
    AddressOrNull,        // null or an IPv4 address
    GroupOrNull,          // null or a multicast group outside 224.0.0.0/24
    Port,                 // "auto" or one of the constraints' ports
    RtpEnabled,           // true; false only on a leg rtp_off names
};

struct LegMember {
    const char* name;
    LegRule rule;
};

struct PatchRules {
    const char* resource = "";     // what "master_enable" switches off: "sender" or "receiver"
    const char* peer_id = "";      // the id member: "receiver_id" or "sender_id"
    bool transport_file = false;   // a "transport_file" member is taken
    unsigned legs = 0;             // the size "transport_params" must have
    const NMOSHostInformation* host = nullptr;
    const LegMember* leg_members = nullptr;  // every member a leg takes, in the order checked
    std::size_t leg_member_count = 0;
    bool ports_in_reason = false;  // a refused port names the ports taken
    bool rtp_off[2] = {false, false};  // legs where "rtp_enabled" false restates what is
    // Why an address cannot be a destination (empty: it can); for LegRule::Destination.
    std::function<std::string(const std::string& address)> destination_fault;
    // Runs after each leg's members passed, leg being its name in a reason.
    std::function<bool(unsigned i, const rapidjson::PoolValue& element, const std::string& leg, std::string& why)>
        leg_check;
};

// What a taken PATCH asks for beyond the members it names.
struct PatchRequest {
    ActivationRequest activation;
    bool has_file = false;  // "transport_file" with data (null data stages no file)
    std::string file_text;
};

// The one form of a transport file.
constexpr char TransportFileType[] = "application/sdp";

// The ports a PATCH or a transport file may name, and their text in a reason.
bool PermittedPort(int port);
std::string PermittedPortsText();

namespace Check {

// The body against rules: false and why at the first fault, in the order the members are
// named above (body, id, "master_enable", "activation", "transport_file", then each leg's
// members in rules' order and leg_check).
bool Patch(const rapidjson::PoolValue& body, const PatchRules& rules, PatchRequest& out, std::string& why);

}  // namespace Check
}  // namespace NMOS
}  // namespace device
