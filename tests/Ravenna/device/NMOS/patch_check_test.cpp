// The PATCH check senders and receivers share, on its own: each leg rule, the rules'
// parameters, and which fault a body with several is refused for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSPatchCheck.h"
#include "Ravenna/device/NMOS/support/fixtures.h"

using namespace device::NMOS;

namespace {

// Supplies the addresses that the leg rules compare with, at fixed values, so the check runs
// without a node or a device state. Two interfaces are needed to tell a rule that accepts any
// interface's address from one that accepts just the leg's own.
class two_interfaces : public NMOSHostInformation {
public:
    const std::string& GetAddress() const override { return api; }
    std::uint16_t GetPort() const override { return 80; }
    unsigned GetInterfaceCount() const override { return 2; }
    std::string GetInterfaceName(std::uint32_t i) const override { return "eth" + std::to_string(i); }
    // Index 0 is the first interface; every other index gives the second, with no range check.
    std::string GetAddress(std::uint32_t i) const override { return i == 0 ? "192.168.1.10" : "192.168.2.10"; }
    std::uint16_t GetPort(std::uint32_t) const override { return 80; }
    std::string GetMacAddress(std::uint32_t) const override { return "00-00-00-00-00-01"; }
    // The ids are filled with the address because no expected reason contains one.
    const std::string& GetNodeId() const override { return api; }
    const std::string& GetDeviceId() const override { return api; }
    std::int32_t GetNMOSPort() const override { return 80; }

private:
    // Has to be a member: three of the getters return a reference to it, and a local string would
    // be gone by the time the caller reads it.
    std::string api = "192.168.1.10";
};

// This table is both the list of permitted members and the order in which a leg is checked. A leg
// with a bad "destination_ip" and a bad "rtp_enabled" is refused for the address, whichever the
// body names first. "interface_ip" is not listed, so a sender's leg that has it is refused as
// having no such member.
const LegMember sender_members[] = {{"destination_ip", LegRule::Destination},
                                    {"source_ip", LegRule::AnyInterfaceAddress},
                                    {"destination_port", LegRule::Port},
                                    {"source_port", LegRule::Port},
                                    {"rtp_enabled", LegRule::RtpEnabled}};
const LegMember receiver_members[] = {{"interface_ip", LegRule::InterfaceAddress},
                                      {"rtp_enabled", LegRule::RtpEnabled},
                                      {"source_ip", LegRule::AddressOrNull},
                                      {"multicast_ip", LegRule::GroupOrNull},
                                      {"destination_port", LegRule::Port}};

class PatchCheck : public ::testing::Test {
protected:
    two_interfaces host;
    // Two sets of rules for one check. What differs between the resources is given as data and
    // callbacks here, so a rule's effect can be seen by sending similar bodies to both.
    PatchRules sender, receiver;
    std::vector<unsigned> checked_legs;  // leg_check's calls, in order

    void SetUp() override {
        sender.resource = "sender";
        // The body member that names the other side. A sender's body may hold "receiver_id", and
        // its own "sender_id" is refused as unknown; for the receiver it is the reverse.
        sender.peer_id = "receiver_id";
        // "transport_params" must have exactly this many elements. To leave a leg as it is, a body
        // sends an empty object in its place.
        sender.legs = 2;
        sender.host = &host;
        sender.leg_members = sender_members;
        sender.leg_member_count = sizeof sender_members / sizeof sender_members[0];
        // Indexed by leg: the second may state "rtp_enabled" false, the first may not. The value
        // must still be a boolean, so the string "false" is refused for the second leg too.
        sender.rtp_off[1] = true;
        sender.destination_fault = [](const std::string& address) {
            return address == "10.255.255.255" ? address + " is a broadcast address" : std::string();
        };
        sender.leg_check = [this](unsigned i, const rapidjson::PoolValue& element, const std::string& leg,
                                  std::string& why) {
            // Noted before the verdict, so a leg that is refused here is on the list as well.
            checked_legs.push_back(i);
            auto ip = element.FindMember("destination_ip");
            // GetString needs a string, and the order of the checks provides it: the Destination
            // rule has by now refused null, numbers and malformed text, so a member that is
            // present is "auto" or an IPv4 address.
            if (ip != element.MemberEnd() && std::string(ip->value.GetString()) == "239.9.9.9") {
                // A refusal has to come with a reason, because refusal() below expects the two to
                // go together.
                why = leg + " refused by the resource";
                return false;
            }
            return true;
        };
        receiver.resource = "receiver";
        receiver.peer_id = "sender_id";
        // Permits "transport_file" in the body. The sender's rules leave this unset, and there the
        // same member is refused as unknown.
        receiver.transport_file = true;
        receiver.legs = 1;
        receiver.host = &host;
        receiver.leg_members = receiver_members;
        receiver.leg_member_count = sizeof receiver_members / sizeof receiver_members[0];
        // Adds the list of ports to the reason, so a receiver's refusal ends in (5000, 5002, 5004,
        // 5006, 5008, 5010) where a sender's stops before it.
        receiver.ports_in_reason = true;
    }

    // The reason body is refused for; empty when it is taken.
    std::string refusal(const PatchRules& rules, const std::string& text, PatchRequest* out = nullptr) {
        rapidjson::PoolDocument body(0x7e71);
        test::nmos::parse(body, text);
        // New for each body, so nothing from an earlier one remains when it is copied to out
        // below. The copy is made for refused bodies too, which is why callers first assert that
        // the result is empty.
        PatchRequest request;
        std::string why;
        const bool taken = Check::Patch(body, rules, request, why);
        if (out) *out = request;
        // Guards the contract of the check itself: a taken body leaves no reason, and a refused
        // one gives a reason. Without this, a refusal with no text would look like acceptance to
        // the callers.
        EXPECT_EQ(taken, why.empty()) << text << ": " << why;
        return taken ? std::string() : why;
    }
};

TEST_F(PatchCheck, RefusesTheFirstFaultInTheRulesOrder) {
    // Legs are counted from 0 in the reasons, so the second leg is reported as [1].
    const std::string leg0 = "\"transport_params\"[0]", leg1 = "\"transport_params\"[1]";
    const std::string modes = "\"activation\".\"mode\" must be null, \"activate_immediate\", "
                              "\"activate_scheduled_absolute\" or \"activate_scheduled_relative\"";
    // Shared by both resources. The value must be a JSON integer from the list: 5001 is not in it,
    // the string "5004" is no number, and 5004.0 is refused although its value is equal to 5004.
    const std::string ports = " must be \"auto\" or one of the constraints' ports";
    // An empty why means that the body must be taken. Several rows hold two faults to fix the
    // order: the peer id comes before "master_enable", that before "activation", and both
    // "activation" and "transport_file" before the legs. For example,
    // {"master_enable":1,"receiver_id":"x"} is refused for the id.
    const struct {
        bool for_sender;
        std::string body, why;
    } rows[] = {
        // The body and its members.
        {true, "[]", "the body must be a JSON object"},
        {true, R"({"sender_id":null})", "the body has no member \"sender_id\""},
        {false, R"({"receiver_id":null})", "the body has no member \"receiver_id\""},
        {true, R"({"transport_file":{"data":null,"type":null}})", "the body has no member \"transport_file\""},
        {true, R"({"receiver_id":"6F1C2A4E-5D3B-4C8A-9E7F-0A1B2C3D4E5F"})",
         "\"receiver_id\" must be null or a lower-case UUID"},
        {false, R"({"sender_id":5})", "\"sender_id\" must be null or a lower-case UUID"},
        {false, R"({"sender_id":"6f1c2a4e-5d3b-4c8a-9e7f-0a1b2c3d4e5f","master_enable":true})", ""},
        {true, R"({"master_enable":"yes"})", "\"master_enable\" must be a boolean"},
        {false, R"({"activation":{"mode":"now"}})", modes},
        // Checked in a fixed order, whatever order the body names them in.
        {true, R"({"activation":{"mode":"now"},"master_enable":1})", "\"master_enable\" must be a boolean"},
        {true, R"({"master_enable":1,"receiver_id":"x"})", "\"receiver_id\" must be null or a lower-case UUID"},
        {false, R"({"transport_params":[{"rtp_enabled":false}],"activation":{"mode":"x"}})", modes},
        {false, R"({"transport_params":[{"rtp_enabled":false}],"transport_file":{"data":1,"type":"application/sdp"}})",
         "\"transport_file\" needs \"data\" and \"type\", both strings or both null"},
        // A receiver's transport file.
        {false, R"({"transport_file":"v=0"})", "\"transport_file\" must be an object"},
        {false, R"({"transport_file":{"data":"v=0"}})",
         "\"transport_file\" needs \"data\" and \"type\", both strings or both null"},
        {false, R"({"transport_file":{"data":"v=0","type":"text/plain"}})",
         "\"transport_file\".\"type\" must be \"application/sdp\""},
        {false, R"({"transport_file":{"data":"v=0","type":"application/sdp","x":1}})",
         "\"transport_file\" has no member \"x\""},
        {false, R"({"transport_file":{"data":null,"type":null}})", ""},
        // The legs' count and shape.
        {false, R"({"transport_params":[{},{}]})", "\"transport_params\" must be an array of 1 leg(s)"},
        {true, R"({"transport_params":{}})", "\"transport_params\" must be an array of 2 leg(s)"},
        {true, R"({"transport_params":[{},5]})", leg1 + " must be an object"},
        {true, R"({"transport_params":[{"interface_ip":"auto"},{}]})", leg0 + " has no member \"interface_ip\""},
        {false, R"({"transport_params":[{"source_port":5004}]})", leg0 + " has no member \"source_port\""},
        // One rule each.
        {false, R"({"transport_params":[{"interface_ip":"auto"}]})", ""},
        {false, R"({"transport_params":[{"interface_ip":"192.168.1.10"}]})", ""},
        {false, R"({"transport_params":[{"interface_ip":"192.168.2.10"}]})",
         leg0 + ".\"interface_ip\" must be \"auto\" or 192.168.1.10"},
        {false, R"({"transport_params":[{"interface_ip":5}]})", leg0 + ".\"interface_ip\" must be \"auto\" or 192.168.1.10"},
        {true, R"({"transport_params":[{"source_ip":"192.168.2.10"},{"source_ip":"auto"}]})", ""},
        {true, R"({"transport_params":[{"source_ip":"10.0.0.1"},{}]})",
         leg0 + ".\"source_ip\" must be \"auto\" or one of the interfaces' addresses"},
        {true, R"({"transport_params":[{"destination_ip":"239.1.1.1"},{"destination_ip":"auto"}]})", ""},
        {true, R"({"transport_params":[{"destination_ip":"239.01.1.1"},{}]})",
         leg0 + ".\"destination_ip\" \"239.01.1.1\" must be \"auto\" or an IPv4 address (four decimal octets 0-255, no "
                "leading zeros)"},
        {true, R"({"transport_params":[{},{"destination_ip":null}]})",
         leg1 + ".\"destination_ip\" \"\" must be \"auto\" or an IPv4 address (four decimal octets 0-255, no leading "
                "zeros)"},
        {true, R"({"transport_params":[{"destination_ip":"10.255.255.255"},{}]})",
         leg0 + ".\"destination_ip\": 10.255.255.255 is a broadcast address"},
        {false, R"({"transport_params":[{"source_ip":null,"multicast_ip":null}]})", ""},
        {false, R"({"transport_params":[{"source_ip":"10.1.1.1","multicast_ip":"239.1.1.1"}]})", ""},
        {false, R"({"transport_params":[{"source_ip":"10.1.1"}]})", leg0 + ".\"source_ip\" must be null or an IPv4 address"},
        {false, R"({"transport_params":[{"multicast_ip":true}]})",
         leg0 + ".\"multicast_ip\" must be null or an IPv4 address"},
        {false, R"({"transport_params":[{"multicast_ip":"10.1.1.1"}]})",
         leg0 + ".\"multicast_ip\" must be null or a multicast group outside 224.0.0.0/24"},
        {false, R"({"transport_params":[{"multicast_ip":"224.0.0.251"}]})",
         leg0 + ".\"multicast_ip\" must be null or a multicast group outside 224.0.0.0/24"},
        {false, R"({"transport_params":[{"multicast_ip":"224.0.1.0"}]})", ""},
        {true, R"({"transport_params":[{"destination_port":5004,"source_port":"auto"},{"destination_port":"auto"}]})", ""},
        {true, R"({"transport_params":[{"destination_port":5001},{}]})", leg0 + ".\"destination_port\"" + ports},
        {true, R"({"transport_params":[{},{"source_port":"5004"}]})", leg1 + ".\"source_port\"" + ports},
        {false, R"({"transport_params":[{"destination_port":5001}]})",
         leg0 + ".\"destination_port\"" + ports + " (5000, 5002, 5004, 5006, 5008, 5010)"},
        {false, R"({"transport_params":[{"destination_port":5004.0}]})",
         leg0 + ".\"destination_port\"" + ports + " (5000, 5002, 5004, 5006, 5008, 5010)"},
        // False only where the resource lets a leg restate that it sends nothing.
        {true, R"({"transport_params":[{"rtp_enabled":true},{"rtp_enabled":false}]})", ""},
        {true, R"({"transport_params":[{"rtp_enabled":false},{}]})",
         leg0 + ".\"rtp_enabled\" must be true (\"master_enable\" switches the sender off)"},
        {true, R"({"transport_params":[{},{"rtp_enabled":"false"}]})",
         leg1 + ".\"rtp_enabled\" must be true (\"master_enable\" switches the sender off)"},
        {false, R"({"transport_params":[{"rtp_enabled":false}]})",
         leg0 + ".\"rtp_enabled\" must be true (\"master_enable\" switches the receiver off)"},
        // Within a leg the rules' order, legs one after the other, the resource's own check last.
        {true, R"({"transport_params":[{"rtp_enabled":false,"destination_ip":"x"},{}]})",
         leg0 + ".\"destination_ip\" \"x\" must be \"auto\" or an IPv4 address (four decimal octets 0-255, no leading "
                "zeros)"},
        {false, R"({"transport_params":[{"destination_port":1,"interface_ip":"x"}]})",
         leg0 + ".\"interface_ip\" must be \"auto\" or 192.168.1.10"},
        {true, R"({"transport_params":[{"source_port":1},{"destination_ip":"bad"}]})", leg0 + ".\"source_port\"" + ports},
        {true, R"({"transport_params":[{"destination_ip":"239.9.9.9"},{"source_port":1}]})",
         leg0 + " refused by the resource"},
        {true, R"({"transport_params":[{"destination_ip":"239.9.9.9","source_port":1},{}]})",
         leg0 + ".\"source_port\"" + ports},
        {true, R"({"transport_params":[{},{"destination_ip":"239.9.9.9"}]})", leg1 + " refused by the resource"},
    };
    // The reasons are compared in full, so a change of wording fails here as much as a change of
    // order does.
    for (const auto& r : rows) EXPECT_EQ(refusal(r.for_sender ? sender : receiver, r.body), r.why) << r.body;
}

TEST_F(PatchCheck, ResourceCheckRunsOncePerLegAfterItsMembers) {
    EXPECT_EQ(refusal(sender, R"({"transport_params":[{"destination_ip":"239.1.1.1"},{}]})"), "");
    // The second leg is an empty object and is still passed to the resource's check.
    EXPECT_EQ(checked_legs, (std::vector<unsigned>{0, 1}));
    // The list grows over all bodies sent within one test, so it is emptied before the next count.
    checked_legs.clear();
    EXPECT_NE(refusal(sender, R"({"transport_params":[{"source_ip":"x"},{}]})"), "");
    // A fault in the first leg's members ends the check before the resource is asked about any
    // leg.
    EXPECT_TRUE(checked_legs.empty());
    EXPECT_NE(refusal(sender, R"({"transport_params":[{},{"source_ip":"x"}]})"), "");
    // The first leg has gone through its members and the resource's check before the second leg is
    // looked at. A leg check must therefore not assume that later legs are well formed, or that
    // the body will be taken in the end.
    EXPECT_EQ(checked_legs, (std::vector<unsigned>{0}));
}

// What a taken body asks for beyond its members: the activation and the transport file.
TEST_F(PatchCheck, TakenBodyGivesActivationAndFile) {
    PatchRequest out;
    // Asserted, because the values read below mean something just for a body that was taken.
    ASSERT_EQ(refusal(receiver,
                      R"({"transport_file":{"data":"v=0\r\n","type":"application/sdp"},)"
                      R"("activation":{"mode":"activate_scheduled_relative","requested_time":"2:5"}})",
                      &out),
              "");
    EXPECT_TRUE(out.has_file);
    // In the raw string above, \r\n are JSON escapes that the parser turns into a real line end;
    // here they are C++ escapes for the same two bytes.
    EXPECT_EQ(out.file_text, "v=0\r\n");
    EXPECT_EQ(out.activation.mode, ActivationRequest::Relative);
    // "2:5" is seconds and nanoseconds. For a relative activation it is kept as the given offset
    // and not yet added to a clock.
    EXPECT_EQ(out.activation.requested, (Timestamp{2, 5}));

    // Uses the same out again: the file text and mode of the first body must be gone, not merely
    // left unset by the second.
    ASSERT_EQ(refusal(receiver, R"({"transport_file":{"data":null,"type":null},"activation":{"mode":null}})", &out),
              "");
    // Both members null is a valid way to say that there is no file, and it is not reported as an
    // empty one.
    EXPECT_FALSE(out.has_file);
    EXPECT_EQ(out.file_text, "");
    // A mode of null asks for a cancel, which differs from a body without "activation", reported
    // as Absent below.
    EXPECT_EQ(out.activation.mode, ActivationRequest::Cancel);

    ASSERT_EQ(refusal(sender, R"({"master_enable":true})", &out), "");
    EXPECT_EQ(out.activation.mode, ActivationRequest::Absent);
}

}  // namespace
