// The listener's table, fed by hand with an injected clock (no multicast on the host).

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "httprtsp/io_service_helper.h"
#include "sap/listener.h"
#include "sap_test_util.h"
#include "tools/limits.h"

namespace {

using sap_test::datagram;

// A flat copy of what a signal carried, taken inside the slot, so a test can check order and
// content later, when the table has moved on.
struct event {
    std::string kind;
    std::string origin;
    std::uint16_t hash;
    std::string sdp;
};

// Members are destroyed in reverse order, so pool and clock, declared ahead of listener, are still
// there while the listener goes.
class SapListener : public ::testing::Test {
protected:
    // Assigning to listener builds the new one before the old one is destroyed, so tests that call
    // this in a loop reset listener first. It leaves events alone: a test that makes several
    // listeners has to clear them itself.
    void make(std::int64_t interval_ms = 30000) {
        listener = std::make_unique<sap::listener>(sap_test::silent_receiver(pool.io_service_), interval_ms,
                                                   "239.255.255.255", 9875, clock);
        listener->added.connect([this](const sap::session& s) { events.push_back({"added", s.origin, s.hash, s.sdp}); });
        listener->removed.connect(
            [this](const sap::session& s) { events.push_back({"removed", s.origin, s.hash, s.sdp}); });
    }
    // Calls the receive slot directly on the test's thread, so signals have already fired when it
    // returns. Everything fed this way comes from the one address in from, whatever origin the
    // datagram names.
    void hear(const std::string& bytes) { listener->slot_on_message_received(from, bytes); }

    httprtsp::io_service_helper pool{1};
    sap_test::fake_clock clock;
    std::unique_ptr<sap::listener> listener;
    std::vector<event> events;
    boost::asio::ip::udp::endpoint from{boost::asio::ip::make_address("198.18.0.9"), 9875};
};

TEST_F(SapListener, ExpiryThreshold) {
    // The expected threshold is the larger of one hour and ten intervals: 30000 gives 300000, so
    // the hour wins; 360000 gives exactly 3600000, the crossover; 400000 gives 4000000.
    struct {
        std::int64_t interval, threshold;
    } cases[] = {{30000, 3600000}, {360000, 3600000}, {400000, 4000000}};
    for (const auto& c : cases) {
        make(c.interval);
        EXPECT_EQ(listener->expiry_threshold_ms(), c.threshold) << c.interval;
        // Without this the next make() would hold two listeners for a moment.
        listener.reset();
    }
}

TEST_F(SapListener, AddChangeRepeatAndDelete) {
    make();
    hear(datagram("10.0.0.1", 0x1111, "A"));
    hear(datagram("10.0.0.1", 0x1111, "A"));       // repetition: no signal
    hear(datagram("10.0.0.1", 0x1111, "A2"));      // same key, new text: added again
    hear(datagram("10.0.0.1", 0x2222, "B"));       // new hash: a second session
    hear(datagram("10.0.0.1", 0x1111, "A2", sap::packet::announcement, "text/plain"));  // no SDP: dropped
    hear(datagram("10.0.0.1", 0, "Z"));                                // hash 0: ignored
    hear(datagram("10.0.0.1", 0, "A2", sap::packet::deletion));        // hash 0: ignored
    hear(datagram("10.0.0.1", 0x1111, "DEL", sap::packet::deletion));  // the session held goes

    // Hashes print in decimal: 0x1111 is 4369 and 0x2222 is 8738. The removal shows A2, the text
    // held, and not the DEL that the deletion carried.
    const std::vector<std::string> expected = {"added 10.0.0.1 4369 A", "added 10.0.0.1 4369 A2",
                                               "added 10.0.0.1 8738 B", "removed 10.0.0.1 4369 A2"};
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(e.kind + " " + e.origin + " " + std::to_string(e.hash) + " " + e.sdp);
    EXPECT_EQ(got, expected);

    const auto left = listener->sessions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].hash, 0x2222);
}

// A deletion withdraws a session only when it comes from the address that announced it,
// whatever origin field it carries; one for a session never held removes and reports nothing.
TEST_F(SapListener, ADeletionCountsOnlyFromTheAnnouncersAddress) {
    const std::string a = "198.18.0.9", b = "198.18.0.20";
    // One datagram: from is the address it is sent from, origin the address written inside it. The
    // rows play these two against each other.
    struct step {
        std::string from, origin;
        std::uint16_t hash;
        enum sap::packet::message_type type;
    };
    // Rows list only removals in expected, while left counts the sessions still in the table after
    // the last step.
    struct row {
        const char* what;
        std::vector<step> steps;
        std::vector<std::string> expected;  // events after the announcements
        std::size_t left;
    };
    const auto ann = sap::packet::announcement, del = sap::packet::deletion;
    const std::vector<row> rows = {
        {"from the announcer", {{a, "10.0.0.1", 1, ann}, {a, "10.0.0.1", 1, del}}, {"removed 10.0.0.1 1"}, 0},
        {"from another host", {{a, "10.0.0.1", 1, ann}, {b, "10.0.0.1", 1, del}}, {}, 1},
        {"from another host naming itself as origin",
         {{a, "10.0.0.1", 1, ann}, {b, "198.18.0.20", 1, del}}, {}, 1},
        {"the origin field is not the sender", {{a, "10.0.0.7", 5, ann}, {a, "10.0.0.7", 5, del}},
         {"removed 10.0.0.7 5"}, 0},
        {"never held", {{a, "10.0.0.1", 1, ann}, {a, "10.0.0.1", 2, del}, {a, "10.0.0.2", 1, del}}, {}, 1},
        {"nothing held at all", {{a, "10.0.0.1", 1, del}}, {}, 0},
        {"twice", {{a, "10.0.0.1", 1, ann}, {a, "10.0.0.1", 1, del}, {a, "10.0.0.1", 1, del}},
         {"removed 10.0.0.1 1"}, 0},
        {"a refused one leaves the announcer's own to come",
         {{a, "10.0.0.1", 1, ann}, {b, "10.0.0.1", 1, del}, {a, "10.0.0.1", 1, del}}, {"removed 10.0.0.1 1"}, 0},
    };
    for (const auto& r : rows) {
        make();
        // events belongs to the fixture and outlives each row's listener, so the previous row's
        // entries have to go by hand.
        events.clear();
        for (const auto& s : r.steps) {
            // The deletion's own text differs: what is reported is the session held.
            const std::string text = s.type == ann ? "held" : "deletion's";
            // Goes round hear(), which would put the same sender on every datagram.
            listener->slot_on_message_received({boost::asio::ip::make_address(s.from), 9875},
                                               datagram(s.origin, s.hash, text, s.type));
        }
        std::vector<std::string> got;
        for (const auto& e : events) {
            // Announcements always come out as added, so the rows need not spell them out; what
            // follows checks removals alone.
            if (e.kind == "added") continue;
            got.push_back(e.kind + " " + e.origin + " " + std::to_string(e.hash));
            EXPECT_EQ(e.sdp, "held") << r.what;
        }
        EXPECT_EQ(got, r.expected) << r.what;
        EXPECT_EQ(listener->sessions().size(), r.left) << r.what;
        listener.reset();
    }
}

TEST_F(SapListener, SessionsInKeyOrderWithLastSeen) {
    make();
    hear(datagram("10.0.0.2", 5, "x"));
    clock.advance(7);
    hear(datagram("10.0.0.10", 9, "y"));
    hear(datagram("10.0.0.10", 3, "z"));
    const auto s = listener->sessions();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].origin + "/" + std::to_string(s[0].hash), "10.0.0.10/3");
    EXPECT_EQ(s[1].origin + "/" + std::to_string(s[1].hash), "10.0.0.10/9");
    EXPECT_EQ(s[2].origin + "/" + std::to_string(s[2].hash), "10.0.0.2/5");
    // The clock advances in seconds while last_seen is in milliseconds: advance(7) gives 7000. The
    // session heard before it has 0, where the clock starts.
    EXPECT_EQ(s[0].last_seen, 7000);
    EXPECT_EQ(s[2].last_seen, 0);
}

// With the default interval of 30000 ms the threshold is 3600000 ms. The two sessions are heard
// one second apart, so a single check can catch one of them past the limit and the other exactly
// on it.
TEST_F(SapListener, ExpiresStrictlyAfterTheThreshold) {
    test::syslog_capture log;
    make();
    hear(datagram("10.0.0.1", 1, "old"));
    clock.advance(1);
    hear(datagram("10.0.0.2", 2, "newer"));
    clock.advance(3599);  // first: 3600 s, second: 3599 s
    listener->check_remove_old_sessions();
    // An age equal to the threshold does not expire: the only events so far are the two additions.
    EXPECT_TRUE(events.size() == 2);
    clock.advance(1);  // first: 3601 s, second: 3600 s
    listener->check_remove_old_sessions();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, "removed");
    EXPECT_EQ(events[2].origin, "10.0.0.1");
    EXPECT_NE(log.text().find("expired session: 10.0.0.1\n"), std::string::npos);
    ASSERT_EQ(listener->sessions().size(), 1u);

    // A repetition refreshes last_seen, so the session survives another hour.
    hear(datagram("10.0.0.2", 2, "newer"));
    // The repetition came at 3601 s, so the age is again exactly 3600 s and the session stays. Had
    // last_seen remained at 1 s, the age would be 7200 s and the check would remove it.
    clock.advance(3600);
    listener->check_remove_old_sessions();
    EXPECT_EQ(listener->sessions().size(), 1u);
}

TEST_F(SapListener, MalformedDatagramsAreDroppedAndLoggedOnce) {
    test::syslog_capture log;
    make();
    // In turn: nothing at all; a header cut short; a header and origin with no payload type after
    // them; an authentication length of 255 words, far past the end; and the IPv6 flag with 7 of
    // 16 origin bytes. Lengths are passed explicitly because a zero byte would otherwise end the
    // literal.
    const std::string bad[] = {"", std::string(3, '\x20'), std::string("\x20\x00\x00\x01\x0a\x00\x00\x01", 8),
                               std::string("\x20\xff\x00\x01\x0a\x00\x00\x01xy", 10),
                               std::string("\x30\x00\x00\x01\x0a\x00\x00\x01xyz", 11)};
    for (const auto& b : bad) hear(b);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(listener->sessions().empty());
    EXPECT_EQ(listener->malformed_count(), 5u);
    std::size_t lines = 0;
    for (const auto& r : log.take()) lines += r.text.find("malformed datagram") != std::string::npos;
    // The counter takes each of the five, but the log gets one line for all of them.
    EXPECT_EQ(lines, 1u);
    // A good datagram afterwards shows that the bad ones left the listener working.
    hear(datagram("10.0.0.1", 1, "fine"));
    EXPECT_EQ(events.size(), 1u);
}

// Only an SDP text in the clear is kept: a flood of anything else, far past the table's
// bound, leaves the table as it was and the session heard before it in place.
TEST_F(SapListener, UnreadablePayloadsAreNeverKept) {
    test::syslog_capture log;
    make();
    hear(datagram("10.0.0.1", 1, "v=0 heard first"));
    // Builds an otherwise acceptable announcement and sets the flags on the packet before it is
    // written, so the flag alone is the reason to drop it.
    auto flagged = [](bool encrypted, bool compressed) {
        sap::packet p(7, "10.0.0.2", "application/sdp", "v=0", sap::packet::announcement);
        p.encrypted = encrypted;
        p.compressed = compressed;
        std::ostringstream out;
        out << p;
        return out.str();
    };
    // The type has to match as a whole, so a known type with a suffix is refused too. The last
    // entry is a deletion with the key and sender of the session held: only its type keeps it from
    // removing that session.
    const std::string unreadable[] = {
        flagged(true, false),
        flagged(false, true),
        datagram("10.0.0.2", 8, "v=0", sap::packet::announcement, "text/plain"),
        datagram("10.0.0.2", 9, "v=0", sap::packet::announcement, "application/sdp+junk"),
        datagram("10.0.0.1", 1, "v=0 heard first", sap::packet::deletion, "text/plain"),
    };
    for (const auto& d : unreadable) hear(d);
    EXPECT_EQ(listener->unreadable_count(), 5u);

    const std::size_t flood = tools::limits::sap_listener_max_sessions + 16;
    // The fixed seed makes each run feed the same bytes, so a failure can be repeated.
    std::mt19937 random(57);
    for (std::size_t i = 0; i < flood; ++i) {
        // Lengths run from 9 to 56. Eight bytes are header and IPv4 origin, so at least one is
        // left for the payload type.
        std::string d(9 + random() % 48, '\0');
        for (auto& c : d) c = static_cast<char>(random());
        d[0] = 0x20;  // version 1, IPv4 origin, announcement, in the clear
        d[1] = 0;     // no authentication data
        // Adding 1 keeps the high byte, and with it the hash, away from zero, since messages with
        // hash 0 are ignored. For i = 515 the two bytes are 3 and 3, hash 0x0303.
        d[2] = static_cast<char>(1 + (i >> 8) % 255);  // a new key each time
        d[3] = static_cast<char>(i & 0xff);
        hear(d);
    }
    ASSERT_EQ(listener->sessions().size(), 1u);
    EXPECT_EQ(listener->sessions()[0].sdp, "v=0 heard first");
    ASSERT_EQ(events.size(), 1u);
    // Whether a random datagram counts as unreadable or malformed depends on its bytes, so only
    // the sum is known: each one raises exactly one of the two counters.
    EXPECT_EQ(listener->unreadable_count() + listener->malformed_count(), 5u + flood);
    std::size_t lines = 0;
    for (const auto& r : log.take()) lines += r.text.find("without a readable SDP text") != std::string::npos;
    EXPECT_EQ(lines, 1u);

    // The type is compared without regard to case.
    hear(datagram("10.0.0.3", 2, "v=0", sap::packet::announcement, "Application/SDP"));
    EXPECT_EQ(listener->sessions().size(), 2u);
}

TEST_F(SapListener, NonIpv4OriginIsKeptAsText) {
    make();
    sap::packet p(0x77, "2001:db8::5", "application/sdp", "v=0", sap::packet::announcement);
    // The flag is set by hand because the constructor is given only the text; with it the writer
    // puts out a 16-byte origin. The listener keeps such a session even though the announcer
    // refuses to send one.
    p.address_type = true;
    std::ostringstream out;
    out << p;
    hear(out.str());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, "2001:db8::5");
}

TEST_F(SapListener, TableIsBoundedLeastRecentlyHeardGoesFirst) {
    make();
    const std::size_t cap = tools::limits::sap_listener_max_sessions;
    hear(datagram("10.9.9.9", 1, "first"));
    clock.advance(1);
    // Adds cap - 1 sessions, which with the one above fills the table exactly and evicts nothing.
    // Hashes start at 1 because 0 is ignored.
    for (std::size_t i = 0; i + 1 < cap; ++i) hear(datagram("10.0.0.1", static_cast<std::uint16_t>(i + 1), "s"));
    clock.advance(1);
    hear(datagram("10.9.9.9", 1, "first"));  // refreshed: now the most recent
    ASSERT_EQ(listener->sessions().size(), cap);
    // Leaves only what the newcomer causes, so the indexes below start at the eviction.
    events.clear();

    hear(datagram("10.0.0.2", 1, "newcomer"));
    EXPECT_EQ(listener->sessions().size(), cap);
    ASSERT_EQ(events.size(), 2u);
    // Room is made first: the removal is reported before the addition that needed it.
    EXPECT_EQ(events[0].kind, "removed");
    EXPECT_EQ(events[0].origin, "10.0.0.1");
    EXPECT_EQ(events[0].hash, 1);  // oldest, first in key order among equals
    EXPECT_EQ(events[1].kind, "added");

    // A flood of new keys logs 1st, 2nd, 4th, 8th... eviction only.
    test::syslog_capture log;
    // The newcomer above caused the first eviction before the capture began. These nine keys are
    // all new, so each evicts one more session.
    for (int i = 2; i <= 10; ++i) hear(datagram("10.0.0.2", static_cast<std::uint16_t>(i), "flood"));
    std::size_t lines = 0;
    for (const auto& r : log.take()) lines += r.text.find("table full") != std::string::npos;
    EXPECT_EQ(lines, 3u);  // evictions 2 to 10: the 2nd, 4th and 8th
    EXPECT_EQ(listener->sessions().size(), cap);
}

// At the bound the sender holding the most keys gives up its least recently heard one: a
// flood from one peer pushes out its own sessions, never those of another.
TEST_F(SapListener, AFullTableTakesFromTheSenderHoldingTheMost) {
    make();
    const std::size_t cap = tools::limits::sap_listener_max_sessions;
    const boost::asio::ip::udp::endpoint other(boost::asio::ip::make_address("198.18.0.20"), 9875);
    const boost::asio::ip::udp::endpoint third(boost::asio::ip::make_address("198.18.0.30"), 9875);
    for (std::uint16_t h = 1; h <= 3; ++h) listener->slot_on_message_received(other, datagram("10.1.0.1", h, "v=0"));
    auto flood = [&](std::size_t from_index, std::size_t n) {
        for (std::size_t i = from_index; i < from_index + n; ++i)
            hear(datagram("10.2." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255),
                          static_cast<std::uint16_t>(1 + (i & 255)), "v=0"));
    };
    // Three sessions from the other sender and cap - 3 from the flood fill the table without an
    // eviction.
    flood(0, cap - 3);
    ASSERT_EQ(listener->sessions().size(), cap);
    events.clear();
    // Starting at cap repeats no index used before, so these are 50 new keys and 50 evictions.
    flood(cap, 50);
    const boost::asio::ip::udp::endpoint* senders[] = {&third};
    // A sender with nothing in the table still gets in, and the flood pays for it, as it holds the
    // most.
    for (auto* s : senders) listener->slot_on_message_received(*s, datagram("10.3.0.1", 1, "v=0"));
    EXPECT_EQ(listener->sessions().size(), cap);
    std::size_t removed = 0, others_removed = 0;
    for (const auto& e : events) {
        if (e.kind != "removed") continue;
        ++removed;
        // rfind with position 0 matches only at the start, so this counts removed sessions whose
        // origin lies outside the flood's 10.2. range.
        others_removed += e.origin.rfind("10.2.", 0) != 0;
    }
    // 50 for the flood's own new keys and one for the third sender.
    EXPECT_EQ(removed, 51u);
    EXPECT_EQ(others_removed, 0u);
    // The flood's oldest went first, and the others' sessions are all still there.
    std::size_t kept_of_other = 0;
    for (const auto& s : listener->sessions()) kept_of_other += s.origin == "10.1.0.1" || s.origin == "10.3.0.1";
    // Three sessions of the second sender and one of the third.
    EXPECT_EQ(kept_of_other, 4u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, "removed");
    EXPECT_EQ(events[0].origin, "10.2.0.0");
    // This is flood index 0. The clock has not moved, so it is also first in key order among
    // sessions of equal age.
    EXPECT_EQ(events[0].hash, 1);
}

// The group has to be a literal address: given a host name the constructor throws, and no listener
// comes into being.
TEST(SapListenerSetup, GroupMustBeAnAddress) {
    httprtsp::io_service_helper pool(1);
    EXPECT_THROW(sap::listener(sap_test::silent_receiver(pool.io_service_), 30000, "sap.example", 9875),
                 boost::system::system_error);
}

TEST(SapReceiverSetup, FailedSetupIsPrintedAndStopsAtOnce) {
    httprtsp::io_service_helper pool(1);
    // Capture starts before the receiver is built, so whatever construction, start() and stop()
    // print all lands in out.
    testing::internal::CaptureStdout();
    auto r = sap_test::silent_receiver(pool.io_service_);
    EXPECT_FALSE(r->start());
    r->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sap::receiver::receiver error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("iRetryCounter"), std::string::npos) << out;
}

TEST(SapEndpointSetup, AddressesMustBeIpv4) {
    httprtsp::io_service_helper pool(1);
    test::syslog_capture log;
    // Each row has one bad half and one good: text that is no address, an interface given by name
    // instead of by address, and an IPv6 address on either side.
    struct {
        const char* group;
        const char* iface;
    } cases[] = {{"not-an-address", "127.0.0.1"}, {"239.255.255.255", "eth0"}, {"ff02::1", "127.0.0.1"},
                 {"239.255.255.255", "::1"}};
    for (const auto& c : cases) {
        for (bool is_sender : {false, true}) {
            try {
                if (is_sender)
                    sap::multicast::sender(c.group, 9875, c.iface, pool.io_service_);
                else
                    std::make_shared<sap::multicast::receiver>(c.group, 9875, c.iface, pool.io_service_);
                // Reached only when the constructor accepted the pair.
                ADD_FAILURE() << c.group << " " << c.iface;
            } catch (const boost::system::system_error& e) {
                // Text that does not parse and an address of the wrong family end in the same
                // error code, so callers need not tell them apart.
                EXPECT_EQ(e.code().value(), EINVAL);
            }
        }
    }
    EXPECT_NE(log.text().find("is not an IPv4 address"), std::string::npos);
}

// An announcement whose description is not UTF-8 text is dropped and counted like any
// other unreadable payload; the device never keeps or shows it.
TEST_F(SapListener, PayloadsThatAreNotUtf8AreDroppedAndCounted) {
    make();
    // Each sequence is ill-formed UTF-8 and is set into the middle of a session name, so the text
    // around it is plain and the sequence alone decides.
    const char* shapes[] = {"\xED\xB0\x80", "\xED\xA0\x80", "\xED\xA0\xBD\xED\xB8\x80", "\xC0\xAE",
                            "\xE0\x80\xAE", "\xFF",         "\xFE",                     "\xE2\x82"};
    // A hash per datagram gives each its own key; it starts at 1, as 0 would be ignored and not
    // counted.
    std::uint16_t hash = 1;
    for (const char* shape : shapes) hear(datagram("10.0.0.4", hash++, std::string("v=0\r\ns=a") + shape + "b\r\n"));
    EXPECT_EQ(listener->unreadable_count(), std::size(shapes));
    EXPECT_TRUE(listener->sessions().empty());
    EXPECT_TRUE(events.empty());
    // Well-formed multi-byte characters are kept, so the test is for valid UTF-8 and not for plain
    // ASCII.
    hear(datagram("10.0.0.4", hash, "v=0\r\ns=\xC3\xA9t\xC3\xA9\r\n"));
    EXPECT_EQ(listener->sessions().size(), 1u);
}

}  // namespace
