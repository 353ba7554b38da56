// NMOS ids against Python's uuid.uuid5, time stamps, constraint lists.

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "Ravenna/device/NMOS/NMOSUtils.h"
#include "Ravenna/device/NMOS/support/fixtures.h"

using device::NMOS::NMOSBaseResource;
using device::NMOS::Timestamp;

namespace {

// Every expected id was computed by Python:
//   uuid.uuid5(uuid.UUID("7F3A9C21-5B8E-4D60-A2F4-91C0E6B7D835"), name)
TEST(NMOSId, MatchesPythonUuid5) {
    // The ids chain: hashing the serial "123456" gives this node id, and the text of that id is
    // the front part of the Device, Source and Flow names. A different node id therefore changes
    // the ids of all the rows built on it.
    const std::string node = "5544b9e7-c6b2-537e-886a-662e77d677e0";
    struct row {
        std::string name, id;
    } rows[] = {
        {"123456", node},
        {node + "Device", "d2a701f1-bcf7-53d4-9a14-102f11c5b639"},
        {node + "Source 1", "f22a1306-ce3d-57a5-a5e6-fd72532b29aa"},
        {node + "Flow 1", "f8bcc1ca-e13b-5459-ad0f-ce8e33cf4629"},
        {node + "Source 12", "5b8782fe-ceb1-564c-968a-8fa206d31f48"},
        {node + "Source 7", "8ad83dc1-4de7-59f2-89eb-1b5e0f5ab4be"},
        {node + "Flow 7", "2180985a-0158-59ac-911b-fb8f7f08e5dc"},
        {"Zefran \xc3\xa9", "47f1eb92-3b68-5bf7-af0b-eda061f77214"},  // UTF-8 bytes hashed as they are
        {"", "748a597a-da57-5df3-991a-4ef2c489e816"},
    };
    for (const auto& r : rows) {
        const std::string id = NMOSBaseResource::CreateNMOSId(r.name);
        EXPECT_EQ(id, r.id) << r.name;
        // Fatal on purpose: the two checks below index the string and need its full 36 characters.
        ASSERT_EQ(id.size(), 36u);
        // Groups of 8 and 4 digits with a dash after each take up 14 characters, so index 14 is
        // the first digit of the third group. Four more digits and a dash put the variant digit at
        // index 19.
        EXPECT_EQ(id[14], '5') << "version nibble";
        // The two top bits of the variant digit are 10 in binary, which leaves 8, 9, a or b. The
        // node id has '8' there, from "886a".
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant";
    }
}

TEST(NMOSId, NameEndsAtFirstNul) {
    // The length 10 counts six digits, the NUL and three letters. Without it the constructor would
    // itself stop at the NUL, both strings would be plain "123456", and the test would prove
    // nothing about the hashing.
    const std::string a("123456\0abc", 10), b("123456\0xyz", 10);
    EXPECT_EQ(NMOSBaseResource::CreateNMOSId(a), NMOSBaseResource::CreateNMOSId(b));
    // Pins the shared value, since two ids could be equal and still both be wrong.
    EXPECT_EQ(NMOSBaseResource::CreateNMOSId(a), "5544b9e7-c6b2-537e-886a-662e77d677e0");
}

// The part after the colon is a plain count of nanoseconds, not a decimal fraction: {10, 5} gives
// "10:5", and each part carries its own sign.
TEST(NMOSTime, ToStringFillsNoZeros) {
    struct row {
        Timestamp t;
        std::string text;
    } rows[] = {
        {{10, 5}, "10:5"},
        {{12, 42}, "12:42"},
        {{0, 0}, "0:0"},
        {{-3, -4}, "-3:-4"},
        {{1700000000, 999999999}, "1700000000:999999999"},
    };
    for (const auto& r : rows) EXPECT_EQ(device::NMOS::to_string(r.t), r.text);
}

TEST(NMOSTime, FromStringTable) {
    // Two kinds of failure are told apart. Text that does not split into exactly two parts at the
    // colon is tai: "10" has one, "1:2:3" and "::" have three. Two parts of which one is not a
    // whole number in range are cast: "5:" has an empty second part, and 9223372036854775808 is
    // one above INT64_MAX.
    enum outcome { ok, tai, cast };
    struct row {
        std::string text;
        outcome expected;
        Timestamp t;
    } rows[] = {
        {"10:5", ok, {10, 5}},
        {"+3:-4", ok, {3, -4}},
        {"5:2000000000", ok, {5, 2000000000}},
        {"-1:0", ok, {-1, 0}},
        {"9223372036854775807:1", ok, {INT64_MAX, 1}},
        {"10", tai, {}},
        {"", tai, {}},
        {"1:2:3", tai, {}},
        {"::", tai, {}},
        {" 5:1", cast, {}},
        {":5", cast, {}},
        {"5:", cast, {}},
        {"5:1 ", cast, {}},
        {"5x:1", cast, {}},
        {"++5:1", cast, {}},
        {"9223372036854775808:1", cast, {}},
    };
    for (const auto& r : rows) {
        switch (r.expected) {
            case ok: {
                // The nanoseconds are not held below one second: "5:2000000000" is stored as it
                // stands and not carried into the seconds.
                const Timestamp t = device::NMOS::from_string(r.text);
                EXPECT_EQ(t.seconds, r.t.seconds) << r.text;
                EXPECT_EQ(t.nanoseconds, r.t.nanoseconds) << r.text;
                break;
            }
            case tai:
                try {
                    // A bad_lexical_cast is no runtime_error, so it would pass this catch and fail
                    // the test as an uncaught exception.
                    device::NMOS::from_string(r.text);
                    ADD_FAILURE() << r.text << " was accepted";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "invalid TAI format") << r.text;
                }
                break;
            case cast:
                EXPECT_THROW(device::NMOS::from_string(r.text), boost::bad_lexical_cast) << r.text;
                break;
        }
    }
}

TEST(NMOSTime, NowRoundTripsThroughText) {
    const Timestamp t = device::NMOS::utc_now();
    // A bound far above zero, so that an unset clock or a count since boot fails.
    EXPECT_GT(t.seconds, 1600000000);
    EXPECT_GE(t.nanoseconds, 0);
    EXPECT_LT(t.nanoseconds, 1000000000);
    EXPECT_EQ(device::NMOS::from_string(device::NMOS::to_string(t)), t);
}

TEST(NMOSConstraints, PortsAndInterfaceAddresses) {
    EXPECT_EQ(device::NMOS::Utils::Constraints::GetPossiblePorts(), (std::vector<int>{5000, 5002, 5004, 5006, 5008, 5010}));

    for (unsigned count : {0u, 1u, 2u}) {
        test::nmos::node_model model(count);
        rapidjson::PoolDocument doc(0x7e10);
        doc.SetArray();
        // The document must be an array before the call, which adds elements but does not set the
        // type. With no interfaces the array stays empty.
        device::NMOS::Utils::Constraints::GetInterfaceAddresses(doc, doc.GetAllocator(), model.node);
        const char* expected[] = {"[]", "[\"192.168.1.10\"]", "[\"192.168.1.10\",\"192.168.2.10\"]"};
        EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(), expected[count]);
    }
    // Appends; neither clears nor retypes.
    test::nmos::node_model model(1);
    rapidjson::PoolDocument doc(0x7e11);
    doc.Parse("[\"x\"]");
    device::NMOS::Utils::Constraints::GetInterfaceAddresses(doc, doc.GetAllocator(), model.node);
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(), "[\"x\",\"192.168.1.10\"]");
}

TEST(NMOSConstraints, ProhibitedAllocatorLeavesEmptyAddress) {
    test::nmos::node_model model(1);
    rapidjson::PoolDocument doc(0x7e12);
    doc.SetArray();
    // Room for the elements is taken while allocation is still allowed. Adding the address then
    // needs no memory for the array, and just the copy of its text is refused, which leaves one
    // empty string instead of no element.
    doc.Reserve(4, doc.GetAllocator());
    doc.GetAllocator().m_bAllocationProhibited = true;
    device::NMOS::Utils::Constraints::GetInterfaceAddresses(doc, doc.GetAllocator(), model.node);
    doc.GetAllocator().m_bAllocationProhibited = false;
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(), "[\"\"]");
}

}  // namespace
