#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "tools/json.h"
#include "tools/log.h"

namespace {

const std::string kReset = "\x1b[0m";

std::string colour(const char* code) { return std::string("\x1b[") + code + "m\x1b[1m"; }

// Splits "HH:MM:SS  rest" and checks the time piece.
std::string after_time(const std::string& out) {
    const char* shape = "dd:dd:dd  ";
    bool ok = out.size() >= 10;
    for (int i = 0; ok && i < 10; ++i)
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(out[i])) != 0 : out[i] == shape[i];
    EXPECT_TRUE(ok) << out;
    return out.size() >= 10 ? out.substr(10) : std::string();
}

struct level_case {
    unsigned level;
    const char* colour_code;
};

TEST(Log, EachLevelIsWrittenWithItsColourAndPriority) {
    const level_case cases[] = {{0, "31"}, {1, "31"}, {2, "31"}, {3, "31"},
                                {4, "33"}, {5, "36"}, {6, "32"}, {7, "35"}};
    for (const auto& c : cases) {
        test::syslog_capture sys;
        testing::internal::CaptureStdout();
        rv_log__(c.level, "file.cpp", 42, "value %d\n", 7);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(after_time(out), "In file.cpp, line 42: " + colour(c.colour_code) + "value 7\n" + kReset)
            << "level " << c.level;
        auto recs = sys.take();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].priority, int(c.level));
        EXPECT_EQ(recs[0].text, "In file.cpp, line 42: value 7\n");
    }
}

TEST(Log, LevelsAboveSevenProduceNothing) {
    for (unsigned level : {8u, 9u, 100u, static_cast<unsigned>(-1)}) {
        test::syslog_capture sys;
        testing::internal::CaptureStdout();
        rv_log__(level, "f.cpp", 1, "hidden\n");
        log4c_log__("device_category", level, "f.cpp", 1, "hidden\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << level;
        EXPECT_TRUE(sys.take().empty()) << level;
    }
}

TEST(Log, CategoryStandsBeforeTheMessage) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    log4c_log__("zeroconf_category", 4, "z.cpp", 9, "collision\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after_time(out), "In z.cpp, line 9: " + colour("33") + " zeroconf_category: collision\n" + kReset);
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "In z.cpp, line 9:  zeroconf_category: collision\n");  // two spaces
}

TEST(Log, NullCategoryEqualsPlainCall) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    rv_log__(6, "a.cpp", 3, "x=%s\n", "y");
    log4c_log__(nullptr, 6, "a.cpp", 3, "x=%s\n", "y");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size() % 2, 0u);
    EXPECT_EQ(after_time(out.substr(0, out.size() / 2)), after_time(out.substr(out.size() / 2)));
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, recs[1].text);
}

// A cut record keeps its 1023 characters and still ends its line on standard output.
TEST(Log, LongMessageIsCutAt1023AndLosesTheReset) {
    test::syslog_capture sys;
    const std::string msg(2000, 'm');
    testing::internal::CaptureStdout();
    log4c_log__("cometd_category", 3, "c.cpp", 5, "%s", msg.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out.find(kReset), std::string::npos);
    EXPECT_EQ(out.substr(1022), "m\n");
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text.size(), 1023u);
    EXPECT_EQ(recs[0].text.back(), 'm');
}

TEST(Log, LongFileNameLeavesOutColourCategoryAndMessage) {
    test::syslog_capture sys;
    const std::string file(1011, 'f');
    testing::internal::CaptureStdout();
    log4c_log__("cat", 3, file.c_str(), 5, "message");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("message"), std::string::npos);
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text.size(), 1023u);
}

TEST(Log, PercentInExpansionReachesSyslogUnchanged) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    rv_log__(5, "p.cpp", 1, "%s\n", "100%d %s %n");
    testing::internal::GetCapturedStdout();
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "In p.cpp, line 1: 100%d %s %n\n");
}

// Every record ends its line on standard output, whether its message carries the line end
// or not; the system log's copy keeps the message as it is.
TEST(Log, EachRecordEndsItsLine) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    rv_log__(6, "r.cpp", 1, "first ");
    log4c_log__("zeroconf_category", 7, "r.cpp", 2, "%s", "ALL_FOR_NOW");
    rv_log__(6, "r.cpp", 3, "third\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_NE(out.find("first " + kReset + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ALL_FOR_NOW" + kReset + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("third\n" + kReset), std::string::npos) << out;
    EXPECT_EQ(out.back(), 'm') << out;  // a message's own line end is not doubled
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text, "In r.cpp, line 1: first ");
}

TEST(Log, MacroPassesBaseNameAndLine) {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    RV_LOG(6, "via macro\n");
    const int line = __LINE__ - 1;
    testing::internal::GetCapturedStdout();
    auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "In log_test.cpp, line " + std::to_string(line) + ": via macro\n");
}

// Puts the default level back at the end of a test, whatever it asserted.
struct level_guard {
    ~level_guard() { tools::set_log_level(tools::log_everything); }
};

// What one record of each priority 0..7 leaves on standard output and in the system log.
struct written {
    std::string out;
    std::vector<int> priorities;
};

written log_every_priority() {
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    for (unsigned level = 0; level <= 7; ++level) rv_log__(level, "l.cpp", 1, "record %u\n", level);
    written w{testing::internal::GetCapturedStdout(), {}};
    for (const auto& r : sys.take()) w.priorities.push_back(r.priority);
    return w;
}

TEST(Log, LevelDropsRecordsAboveItOnBothCopies) {
    level_guard guard;
    EXPECT_EQ(log_every_priority().priorities, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    tools::set_log_level(4);
    const written w = log_every_priority();
    EXPECT_EQ(w.priorities, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 5) << w.out;
    EXPECT_NE(w.out.find("record 4\n"), std::string::npos) << w.out;
    EXPECT_EQ(w.out.find("record 5\n"), std::string::npos) << w.out;
    EXPECT_TRUE(tools::log_enabled(4));
    EXPECT_FALSE(tools::log_enabled(5));

    tools::set_log_level(tools::log_everything);
    EXPECT_EQ(log_every_priority().priorities, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(tools::log_enabled(8));
}

TEST(Log, SilentDropsEveryRecordAndTheJsonReports) {
    level_guard guard;
    tools::set_log_level(tools::log_silent);
    const written w = log_every_priority();
    EXPECT_EQ(w.out, "");
    EXPECT_TRUE(w.priorities.empty());

    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    log4c_log__("cometd_category", 0, "s.cpp", 1, "hidden\n");
    rapidjson::JsonErrorReport("rapidjson: hidden %d\n", 1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sys.take().empty());

    // Back at the default, the JSON layer's reports are written again (as errors).
    tools::set_log_level(tools::log_everything);
    testing::internal::CaptureStdout();
    rapidjson::JsonErrorReport("rapidjson: shown %d\n", 2);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("rapidjson: shown 2\n"), std::string::npos);
    const auto recs = sys.take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].priority, LOG_ERR);
}

// The limiter's clock: a time the test sets.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }

// Three records per second of one kind: each row a record at its time after the start,
// whether it is let through, and the count of left-out records it reports.
TEST(LogLimiter, LetsAFewThroughPerWindowAndCountsTheRest) {
    struct row {
        int at_ms;
        bool admitted;
        std::uint64_t reports;
    };
    const row rows[] = {
        {0, true, 0},     {0, true, 0},     {10, true, 0},    // the window's three
        {20, false, 0},   {999, false, 0},                    // left out, counted
        {1000, true, 2},  {1000, true, 0},  {1500, true, 0},  // a new window reports them once
        {1600, false, 0},                                     // the fourth of that window
        {9300, true, 1},                                      // a quiet time later: one reported
        {9301, true, 0},  {9302, true, 0},  {9303, false, 0},
        {10000, false, 0}, {10299, false, 0},                 // a window starts with its first record,
        {10300, true, 3},                                     // not on the second
    };
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    tools::log_limiter limiter(3, std::chrono::seconds(1), &fake_clock);
    for (const auto& r : rows) {
        fake_now = start + std::chrono::milliseconds(r.at_ms);
        std::uint64_t reports = 77;
        const bool admitted = limiter.admit(reports);
        EXPECT_EQ(admitted, r.admitted) << "at " << r.at_ms << " ms";
        if (admitted) EXPECT_EQ(reports, r.reports) << "at " << r.at_ms << " ms";
    }
}

// A flood through the logging call writes the window's records, then one record (same level
// and place) with the number left out before the next one written; records the level drops
// are not counted.
TEST(LogLimiter, ALimitedRecordReportsWhatWasLeftOut) {
    level_guard guard;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
    tools::log_limiter limiter(2, std::chrono::seconds(1), &fake_clock);
    test::syslog_capture sys;
    testing::internal::CaptureStdout();
    fake_now = start;
    for (int i = 0; i < 50; ++i) tools::log_limited(limiter, "peer_category", 7, "p.cpp", 4, "request %d\n", i);
    tools::set_log_level(6);
    for (int i = 0; i < 5; ++i) tools::log_limited(limiter, "peer_category", 7, "p.cpp", 4, "hidden %d\n", i);
    tools::set_log_level(tools::log_everything);
    fake_now = start + std::chrono::seconds(1);
    tools::log_limited(limiter, "peer_category", 7, "p.cpp", 4, "request %d\n", 50);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    std::vector<std::string> texts;
    for (const auto& r : sys.take()) {
        EXPECT_EQ(r.priority, 7);
        texts.push_back(r.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "In p.cpp, line 4:  peer_category: request 0\n",
                         "In p.cpp, line 4:  peer_category: request 1\n",
                         "In p.cpp, line 4:  peer_category: 48 records like the next one were left out\n",
                         "In p.cpp, line 4:  peer_category: request 50\n",
                     }));
}

// The macro's arguments are worked out only for a record that is written: a flood a peer
// causes costs a look at the limiter, not the record's texts.
TEST(LogLimiter, TheMacroEvaluatesArgumentsOnlyForRecordsWritten) {
    level_guard guard;
    int evaluated = 0;
    auto text = [&] {
        ++evaluated;
        return std::string("costly");
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) RV_LOG_LIMITED(7, "flood %s\n", text().c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t written = 0;
    for (std::size_t at = out.find("flood costly"); at != std::string::npos; at = out.find("flood costly", at + 1))
        ++written;
    EXPECT_GE(written, 1u);
    EXPECT_LT(written, 50u);  // the limiter held most back
    EXPECT_EQ(static_cast<std::size_t>(evaluated), written);
    tools::set_log_level(6);
    evaluated = 0;
    for (int i = 0; i < 5; ++i) RV_LOG_LIMITED(7, "hidden %s\n", text().c_str());
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
