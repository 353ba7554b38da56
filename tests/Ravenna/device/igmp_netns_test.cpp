// Group memberships against the real kernel (host a of a "pair" fixture): what the kernel
// lists, what the host admits on the data plane, and the IGMPv3 reports a peer sees.

#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ravenna/device/IGMP.h"
#include "common/log_capture.h"
#include "netns_util.h"

namespace {

using namespace rvtest;
// Joins and leaves multicast groups through CIGMP on host a's interface and checks the effect from
// several sides. These are CIGMP's own counts and log lines, the kernel's group and source lists,
// the datagrams that reach a receiver when the peer sends, and the IGMP reports in a capture. The
// fixture's registry loop must exist before a CIGMP is built, and the objects built in the test
// bodies end before the loop does. The receiver is never told a group, so what it gets depends on
// the memberships CIGMP holds.
const std::string cigmp_port = "39000";   // the membership sockets' own port
constexpr unsigned short media_port = 5004;  // where the peer sends

std::string send_spec(const std::string& src, const std::string& group, const std::string& text) {
    return src + ":" + group + ":" + std::to_string(media_port) + ":" + text;
}

// Holds the registry loop around each test body. A CIGMP is a local of the body, so it is
// destroyed before TearDown resets the loop.
class IgmpNetns : public ::testing::Test {
protected:
    // Runs once, before the first test. "replace" rather than "add" lets a repeated run find the
    // address already present without an error.
    static void SetUpTestSuite() {
        // A second sender address on the peer, for the source filter checks.
        test::run(test::in_host("b", {"ip", "addr", "replace", std::string(host_b_second) + "/24", "dev", if_b}));
    }
    // The skip returns from SetUp and keeps the test body from running, so loop_ stays empty
    // outside the fixture.
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "runs inside a netns fixture (ctest -L netns)";
        loop_ = std::make_unique<registry_loop>();
    }
    // Also runs after a skip or after a test that has reset the loop itself; resetting an empty
    // pointer does nothing.
    void TearDown() override { loop_.reset(); }

    std::unique_ptr<registry_loop> loop_;
};

TEST_F(IgmpNetns, CountedJoinsAndLeavesShowInTheKernel) {
    test::syslog_capture log;
    CIGMP igmp(host_a, cigmp_port);
    const std::string g = "239.1.2.3";
    // A starting point: a group still held from elsewhere would make the check after the join
    // meaningless.
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
    ASSERT_TRUE(igmp.JoinMulticastGroup(g));
    EXPECT_EQ(igmp_groups(if_a).count(g), 1u);
    ASSERT_TRUE(igmp.JoinMulticastGroup(g));
    EXPECT_EQ(igmp.count(g), 2u);
    EXPECT_EQ(igmp_groups(if_a)[g], 1) << "the second user touches only the count";
    EXPECT_TRUE(igmp.LeaveMulticastGroup(g));
    EXPECT_EQ(igmp_groups(if_a).count(g), 1u) << "one user left: still held";
    // The leave line belongs to the last user, so dropping the first of two must not log it.
    EXPECT_EQ(log.text().find("IGMP leave"), std::string::npos);
    EXPECT_TRUE(igmp.LeaveMulticastGroup(g));
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
    // Two joins allow two leaves; a third finds no user and reports false.
    EXPECT_FALSE(igmp.LeaveMulticastGroup(g));
    const std::string text = log.text();
    EXPECT_NE(text.find("IGMP join 239.1.2.3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("IGMP leave 239.1.2.3\n"), std::string::npos) << text;
}

TEST_F(IgmpNetns, SourceSpecificJoinShowsItsSource) {
    CIGMP igmp(host_a, cigmp_port);
    const std::string g = "239.1.2.4";
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b));
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b));
    // The kernel's include count for this source must be 1 although there were two joins: the
    // second user raises only CIGMP's count, as with an any-source join.
    bool listed = false;
    for (auto& f : mcfilter(if_a))
        if (f.group == g && f.source == host_b && f.include == 1) listed = true;
    EXPECT_TRUE(listed);
    EXPECT_EQ(igmp_groups(if_a).count(g), 1u);
    EXPECT_TRUE(igmp.Leave_SSM_MulticastGroup(g, host_b));
    // One of two users has left, so the kernel must still hold the group.
    EXPECT_EQ(igmp_groups(if_a).count(g), 1u);
    EXPECT_TRUE(igmp.Leave_SSM_MulticastGroup(g, host_b));
    // After the last leave neither a source entry nor the group itself may remain.
    for (auto& f : mcfilter(if_a)) EXPECT_NE(f.group, g);
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
    EXPECT_FALSE(igmp.Leave_SSM_MulticastGroup(g, host_b));
}

TEST_F(IgmpNetns, DataReachesTheHostOnlyWhileTheGroupIsHeld) {
    receiver rx(media_port);
    const std::string g = "239.1.2.5";
    // Shows that nothing arrives without a membership; otherwise the "held" result below would
    // prove nothing.
    EXPECT_TRUE(rx.exchange({send_spec(host_b, g, "before")}, media_port).empty());
    {
        CIGMP igmp(host_a, cigmp_port);
        ASSERT_TRUE(igmp.JoinMulticastGroup(g));
        EXPECT_EQ(rx.exchange({send_spec(host_b, g, "held")}, media_port), std::vector<std::string>{"held"});
        ASSERT_TRUE(igmp.LeaveMulticastGroup(g));
        EXPECT_TRUE(rx.exchange({send_spec(host_b, g, "left")}, media_port).empty());
        // Joining again after the last leave must work like a first join. This one has no matching
        // leave, so the group is still held when the block ends and the destructor has something
        // to give up.
        ASSERT_TRUE(igmp.JoinMulticastGroup(g));
        EXPECT_EQ(rx.exchange({send_spec(host_b, g, "again")}, media_port), std::vector<std::string>{"again"});
    }
    // Destruction closes the sockets: the kernel drops what they held.
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
    EXPECT_TRUE(rx.exchange({send_spec(host_b, g, "gone")}, media_port).empty());
}

TEST_F(IgmpNetns, SourceSpecificMembershipFiltersOtherSenders) {
    receiver rx(media_port);
    CIGMP igmp(host_a, cigmp_port);
    const std::string g = "239.1.2.6";
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b));
    // Both senders transmit in one exchange. The arrival of "chosen" shows that traffic flows, so
    // the absence of "other" comes from the source filter.
    EXPECT_EQ(rx.exchange({send_spec(host_b_second, g, "other"), send_spec(host_b, g, "chosen")}, media_port),
              std::vector<std::string>{"chosen"});
}

// One socket would turn the any-source membership into INCLUDE {source} and lose every
// other sender of the group.
TEST_F(IgmpNetns, AnySourceAndSourceSpecificOfOneGroupAreSeparate) {
    receiver rx(media_port);
    CIGMP igmp(host_a, cigmp_port);
    const std::string g = "239.1.2.7";
    ASSERT_TRUE(igmp.JoinMulticastGroup(g));
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b));
    EXPECT_EQ(igmp.count(g), 1u);
    EXPECT_EQ(igmp.count(g + "/" + host_b), 1u);
    // While both are held, the wider one decides: an any-source membership admits the second
    // sender too.
    EXPECT_EQ(rx.exchange({send_spec(host_b_second, g, "other"), send_spec(host_b, g, "chosen")}, media_port),
              (std::vector<std::string>{"other", "chosen"}));
    ASSERT_TRUE(igmp.LeaveMulticastGroup(g));
    // With the any-source membership gone, the source filter takes effect again and the second
    // sender is shut out.
    EXPECT_EQ(rx.exchange({send_spec(host_b_second, g, "other"), send_spec(host_b, g, "chosen")}, media_port),
              std::vector<std::string>{"chosen"});
    ASSERT_TRUE(igmp.Leave_SSM_MulticastGroup(g, host_b));
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
}

TEST_F(IgmpNetns, BadTextsFailWithTheirLinesAndAddNoKey) {
    CIGMP igmp(host_a, cigmp_port);
    struct row {
        const char* what;
        bool ssm;
        std::string group, source;
        // Beginnings of the expected log lines, in order; the error texts that may follow them are
        // not compared.
        std::vector<std::string> lines;
    };
    // The IPv6 address is reported differently from the other rows: as "exception error" and with
    // empty parentheses. A missing group or source logs two lines, first the reason and then the
    // failed call.
    const row rows[] = {
        {"not an address", false, "239.1.2", "", {"runtime error while CIGMP::JoinMulticastGroup(239.1.2): "}},
        {"not IPv4", false, "ff02::1", "", {"exception error while CIGMP::JoinMulticastGroup(): "}},
        {"not a group", false, "198.18.0.77", "", {"runtime error while CIGMP::JoinMulticastGroup(198.18.0.77): "}},
        {"empty source",
         true,
         "239.1.2.8",
         "",
         {"IGMP join_SSM(239.1.2.8/): error missing multicast or source address\n",
          "runtime error while CIGMP::Join_SSM_MulticastGroup(239.1.2.8/): "}},
        {"empty group",
         true,
         "",
         host_b,
         {"IGMP join_SSM(/198.18.0.2): error missing multicast or source address\n",
          "runtime error while CIGMP::Join_SSM_MulticastGroup(/198.18.0.2): "}},
    };
    for (const auto& r : rows) {
        test::syslog_capture log;
        const bool ok = r.ssm ? igmp.Join_SSM_MulticastGroup(r.group, r.source) : igmp.JoinMulticastGroup(r.group);
        EXPECT_FALSE(ok) << r.what;
        const std::string text = log.text();
        std::size_t at = 0;
        for (const auto& l : r.lines) {
            // Each search starts at the previous hit, so the lines must appear in the listed
            // order. Once one is missing, at is npos and the later searches fail as well.
            at = text.find(l, at);
            EXPECT_NE(at, std::string::npos) << r.what << ": " << l << " in " << text;
        }
        // The same key form CIGMP counts under: "group/source" for source-specific joins, the bare
        // group otherwise.
        const std::string key = r.ssm ? r.group + "/" + r.source : r.group;
        EXPECT_EQ(igmp.count(key), 0u) << r.what;
        // A failed join must leave no user behind, so the matching leave has nothing to drop and
        // fails too.
        EXPECT_FALSE(r.ssm ? igmp.Leave_SSM_MulticastGroup(r.group, r.source) : igmp.LeaveMulticastGroup(r.group))
            << r.what;
    }
}

TEST_F(IgmpNetns, ConstructionFailures) {
    // A text that isn't an address makes the constructor throw, while an address that merely can't
    // be bound leaves an object whose joins fail.
    EXPECT_THROW(CIGMP("not-an-address", cigmp_port), std::exception);
    {
        // An address the host does not have: bind fails, is logged, and joins then fail.
        test::syslog_capture log;
        CIGMP igmp("198.18.0.200", cigmp_port);
        EXPECT_NE(log.text().find("runtime error while CIGMP::CIGMP(): "), std::string::npos) << log.text();
        EXPECT_FALSE(igmp.JoinMulticastGroup("239.1.2.9"));
        EXPECT_NE(log.text().find("runtime error while CIGMP::JoinMulticastGroup(239.1.2.9): "), std::string::npos);
    }
    // Done after the block above has closed, so no CIGMP is alive when the loop goes.
    loop_.reset();
    try {
        CIGMP igmp(host_a, cigmp_port);
        ADD_FAILURE() << "built without the registry's event loop";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("not registered: ", 0), 0u) << e.what();
    }
}

// The kernel refuses a source-specific leave while the interface address is gone (it
// finds the link by the address): the key stays with one user, and a later leave, once
// the address is back, drops it.
TEST_F(IgmpNetns, FailedLastLeaveKeepsTheKey) {
    // A further address on a's interface, which can be taken away and put back while host_a stays
    // in place.
    const std::string extra = "198.18.0.10";
    test::run({"ip", "addr", "replace", extra + "/24", "dev", if_a});
    CIGMP igmp(extra, cigmp_port);
    const std::string g = "239.6.0.2", key = g + "/" + host_b;
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b));
    test::run({"ip", "addr", "del", extra + "/24", "dev", if_a});
    {
        test::syslog_capture log;
        EXPECT_FALSE(igmp.Leave_SSM_MulticastGroup(g, host_b));
        const std::string text = log.text();
        // The leave line appears although the leave fails, so in the log it marks an attempt and
        // only the error line after it tells the outcome.
        EXPECT_NE(text.find("IGMP leave_SSM 239.6.0.2/198.18.0.2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("runtime error while CIGMP::Leave_SSM_MulticastGroup(239.6.0.2/198.18.0.2): "),
                  std::string::npos)
            << text;
    }
    // CIGMP and the kernel must agree that the group is still held; had the key been dropped, the
    // later leave would have nothing to act on.
    EXPECT_EQ(igmp.count(key), 1u);
    EXPECT_EQ(igmp_groups(if_a).count(g), 1u);
    test::run({"ip", "addr", "replace", extra + "/24", "dev", if_a});
    EXPECT_TRUE(igmp.Leave_SSM_MulticastGroup(g, host_b));
    EXPECT_EQ(igmp.count(key), 0u);
    EXPECT_EQ(igmp_groups(if_a).count(g), 0u);
    // Removes the extra address so that later tests find the interface as before.
    test::run({"ip", "addr", "del", extra + "/24", "dev", if_a});
}

// Gives 0 when the file can't be opened or holds no number; the callers assert a value above 0
// before they rely on it.
int kernel_limit(const char* name) {
    std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
    int v = 0;
    in >> v;
    return v;
}

// The kernel holds igmp_max_memberships groups per socket: further groups go to a further
// socket bound the same way, and every one of them admits its data.
TEST_F(IgmpNetns, SixtyFourGroupsOnOnePort) {
    const int per_socket = kernel_limit("igmp_max_memberships");
    ASSERT_GT(per_socket, 0);
    ASSERT_LT(per_socket, 64) << "the kernel limit must be below the test's group count to test anything";
    receiver rx(media_port);
    CIGMP igmp(host_a, cigmp_port);
    std::vector<std::string> groups, ssm_groups;
    for (int i = 1; i <= 64; ++i) {
        groups.push_back("239.2.0." + std::to_string(i));
        ssm_groups.push_back("239.3.0." + std::to_string(i));
    }
    for (auto& g : groups) ASSERT_TRUE(igmp.JoinMulticastGroup(g)) << g;
    for (auto& g : ssm_groups) ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, host_b)) << g;
    // Rounds up: with a limit of 20, (64 + 19) / 20 is 4 sockets, three full ones and one with
    // four groups. The two kinds of membership are counted separately, so each needs that many.
    EXPECT_GE(igmp.any_source_sockets(), std::size_t((64 + per_socket - 1) / per_socket));
    EXPECT_GE(igmp.source_specific_sockets(), std::size_t((64 + per_socket - 1) / per_socket));
    auto listed = igmp_groups(if_a);
    for (auto& g : groups) EXPECT_EQ(listed.count(g), 1u) << g;
    for (auto& g : ssm_groups) EXPECT_EQ(listed.count(g), 1u) << g;
    // The first and the last joined, on different sockets, both admit their data.
    EXPECT_EQ(rx.exchange({send_spec(host_b, groups.front(), "first"), send_spec(host_b, groups.back(), "last"),
                           send_spec(host_b, ssm_groups.back(), "ssm-last"),
                           send_spec(host_b_second, ssm_groups.back(), "ssm-other")},
                          media_port),
              (std::vector<std::string>{"first", "last", "ssm-last"}));
    for (auto& g : groups) EXPECT_TRUE(igmp.LeaveMulticastGroup(g)) << g;
    for (auto& g : ssm_groups) EXPECT_TRUE(igmp.Leave_SSM_MulticastGroup(g, host_b)) << g;
    listed = igmp_groups(if_a);
    for (auto& g : groups) EXPECT_EQ(listed.count(g), 0u) << g;
    for (auto& g : ssm_groups) EXPECT_EQ(listed.count(g), 0u) << g;
}

// A join that a fresh socket cannot take either (here the kernel allows no group per
// socket at all) fails without keeping that socket: repeated joins must not pile up
// descriptors that hold nothing.
TEST_F(IgmpNetns, JoinsRefusedEverywhereKeepNoFurtherSocket) {
    const int saved = kernel_limit("igmp_max_memberships");
    ASSERT_GT(saved, 0);
    // The stream buffers its output, so it is closed before the check; a value refused by the
    // kernel shows in the stream's state only after the write has happened.
    auto set_limit = [](int v) {
        std::ofstream out("/proc/sys/net/ipv4/igmp_max_memberships");
        out << v;
        out.close();
        EXPECT_TRUE(out);
    };
    // Puts the limit back on each way out, including the early return of a failed ASSERT. It
    // refers to saved and set_limit, which are declared earlier and so outlive it.
    struct restore {
        std::function<void()> f;
        ~restore() { f(); }
    } guard{[&] { set_limit(saved); }};
    // Built while the old limit still applies, so the refusals below come from the joins and not
    // from the construction.
    CIGMP igmp(host_a, cigmp_port);
    set_limit(0);
    // Five rounds make a leak visible: if each refused join kept its extra socket, the counts
    // checked after the loop would be 6 instead of 1.
    for (int i = 1; i <= 5; ++i) {
        test::syslog_capture log;
        const std::string g = "239.7.0." + std::to_string(i);
        EXPECT_FALSE(igmp.JoinMulticastGroup(g)) << g;
        EXPECT_FALSE(igmp.Join_SSM_MulticastGroup(g, host_b)) << g;
        EXPECT_NE(log.text().find("runtime error while CIGMP::JoinMulticastGroup(" + g + "): "), std::string::npos)
            << log.text();
        EXPECT_EQ(igmp.count(g), 0u);
    }
    EXPECT_EQ(igmp.any_source_sockets(), 1u);
    EXPECT_EQ(igmp.source_specific_sockets(), 1u);
    // Needed here, ahead of the guard, because the next join must succeed on the same object that
    // was refused before. The earlier failure for this group must not stand in its way.
    set_limit(saved);
    EXPECT_TRUE(igmp.JoinMulticastGroup("239.7.0.1"));
    EXPECT_TRUE(igmp.LeaveMulticastGroup("239.7.0.1"));
}

// Sources of one group on one socket are limited too (igmp_max_msf).
TEST_F(IgmpNetns, ManySourcesOfOneGroup) {
    const int per_socket = kernel_limit("igmp_max_msf");
    ASSERT_GT(per_socket, 0);
    CIGMP igmp(host_a, cigmp_port);
    const std::string g = "239.4.0.1";
    std::vector<std::string> sources;
    for (int i = 1; i <= per_socket + 5; ++i) sources.push_back("198.51.100." + std::to_string(i));
    for (auto& s : sources) ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(g, s)) << s;
    int listed = 0;
    for (auto& f : mcfilter(if_a))
        if (f.group == g) ++listed;
    // Each source must be listed once for the group, no matter which socket holds it.
    EXPECT_EQ(listed, int(sources.size()));
    for (auto& s : sources) EXPECT_TRUE(igmp.Leave_SSM_MulticastGroup(g, s)) << s;
    for (auto& f : mcfilter(if_a)) EXPECT_NE(f.group, g);
}

// The peer sees the kernel's IGMPv3 reports: 4 CHANGE_TO_EXCLUDE {} (join), 5 ALLOW_NEW
// {source} (source-specific join), 3 CHANGE_TO_INCLUDE {} (leave), 6 BLOCK_OLD {source}.
TEST_F(IgmpNetns, PeerDecodesTheReports) {
    capture tshark("igmp", {"igmp.version", "igmp.record_type", "igmp.maddr", "igmp.saddr"});
    // The capture must be running before the first join, since the kernel sends its reports when
    // the membership changes.
    ASSERT_TRUE(tshark.ready());
    CIGMP igmp(host_a, cigmp_port);
    // A record of this type for this group (and source) in one report.
    auto record = [](int type, const std::string& group, const std::string& source) {
        // Returns a predicate for wait_line. The arguments are copied into it, so it doesn't
        // depend on the lifetime of the strings passed in.
        return [=](const std::string& line) {
            auto f = split(line, '\t');
            if (f.size() < 3 || f[0] != "3") return false;
            // One report can carry several records. Types and groups are comma-separated lists in
            // the same order, so equal positions belong to one record and both must match there.
            auto types = split(f[1], ','), maddrs = split(f[2], ',');
            for (std::size_t i = 0; i < types.size() && i < maddrs.size(); ++i)
                if (types[i] == std::to_string(type) && maddrs[i] == group)
                    return source.empty() || (f.size() > 3 && f[3].find(source) != std::string::npos);
            return false;
        };
    };
    // Separate groups for the two kinds of join, so a record for one can't be taken for the other.
    const std::string g = "239.5.0.1", s = "239.5.0.2";
    ASSERT_TRUE(igmp.JoinMulticastGroup(g));
    // Waiting for each report before the next change keeps the steps apart; a quick join and leave
    // of one group might otherwise not show as two separate records.
    EXPECT_NE(tshark.wait_line(record(4, g, "")), "") << tshark.output();
    ASSERT_TRUE(igmp.Join_SSM_MulticastGroup(s, host_b));
    EXPECT_NE(tshark.wait_line(record(5, s, host_b)), "") << tshark.output();
    ASSERT_TRUE(igmp.LeaveMulticastGroup(g));
    EXPECT_NE(tshark.wait_line(record(3, g, "")), "") << tshark.output();
    ASSERT_TRUE(igmp.Leave_SSM_MulticastGroup(s, host_b));
    EXPECT_NE(tshark.wait_line(record(6, s, host_b)), "") << tshark.output();
}

}  // namespace
