// The browser's names and callbacks, fed through its listener by hand (no multicast on
// the host: the browser's receiver is left silent on purpose).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httprtsp/io_service_helper.h"
#include "sap/services.h"
#include "sap_test_util.h"
#include "tools/limits.h"

namespace {

using sap_test::datagram;
const std::string own = "192.0.2.1";  // the browser's interface address

// The name goes into the "s=" line, the origin and version into the "o=" line. Raising the version
// changes the text while the caller keeps the same hash, which is how the tests make a changed
// session under an unchanged key.
std::string sdp_named(const std::string& name, const std::string& origin = "10.0.0.1", int version = 1) {
    return "v=0\r\no=- 1 " + std::to_string(version) + " IN IP4 " + origin + "\r\ns=" + name +
           "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\n";
}

// Both kinds of event go into one log, so their order can be checked too. The last description is
// kept as a pointer, which lets a test compare object identity and not just names.
struct recorder final : sap::browser_callback {
    void added(std::shared_ptr<sdp::session_description> d) override { log.push_back("+" + d->name); last = d; }
    void removed(std::shared_ptr<sdp::session_description> d) override { log.push_back("-" + d->name); last = d; }
    std::vector<std::string> log;
    std::shared_ptr<sdp::session_description> last;
};

class SapBrowser : public ::testing::Test {
protected:
    SapBrowser()
        : browser(pool.io_service_, own, "239.255.255.255", 9875, 30000, true, clock) {}
    // Passes a datagram straight to the listener's slot. Tests read the logs right after this
    // call, so callbacks have to run before it returns.
    void hear(const std::string& origin, std::uint16_t hash, const std::string& sdp,
              enum sap::packet::message_type type = sap::packet::announcement) {
        browser.get_listener().slot_on_message_received(from, datagram(origin, hash, sdp, type));
    }
    std::shared_ptr<recorder> make() { return std::make_shared<recorder>(); }

    httprtsp::io_service_helper pool{1};
    sap_test::fake_clock clock;
    // Declared after the pool and the clock because its constructor takes both: it is built after
    // them and destroyed before them.
    sap::service_browser browser;
    // The sender is the same for all datagrams, so sessions can be told apart, and own ones
    // recognised, only by the origin inside the datagram.
    boost::asio::ip::udp::endpoint from{boost::asio::ip::make_address("198.18.0.9"), 9875};
};

TEST_F(SapBrowser, CallbacksByNameAndForAll) {
    auto by_name = make(), all = make(), other = make();
    browser.register_callback("A", by_name);
    browser.register_callback(all);
    browser.register_callback("B", other);
    hear("10.0.0.1", 1, sdp_named("A"));
    hear("10.0.0.1", 1, sdp_named("A"));     // repetition
    hear("10.0.0.1", 1, sdp_named("A", "10.0.0.1", 2));  // new content, same hash
    hear("10.0.0.1", 1, sdp_named("A", "10.0.0.1", 2), sap::packet::deletion);
    // The repetition is silent, while changed content arrives as a second added with no removed in
    // between. A callback must therefore take added as "new or replaced".
    EXPECT_EQ(by_name->log, (std::vector<std::string>{"+A", "+A", "-A"}));
    EXPECT_EQ(all->log, (std::vector<std::string>{"+A", "+A", "-A"}));
    EXPECT_TRUE(other->log.empty());
    EXPECT_EQ(by_name->last, all->last);  // one description object per event
}

TEST_F(SapBrowser, ReplayOnRegistration) {
    hear("10.0.0.1", 1, sdp_named("A"));
    hear("10.0.0.2", 2, sdp_named("B"));
    hear(own, 3, sdp_named("A", own));  // own: replayed like the others
    // Nobody is registered while the three announcements arrive, so the entries checked below come
    // from the register calls themselves.
    auto a = make(), all = make();
    browser.register_callback("A", a);
    browser.register_callback("", all);  // empty name: all sessions
    EXPECT_EQ(a->log, (std::vector<std::string>{"+A", "+A"}));
    EXPECT_EQ(all->log, (std::vector<std::string>{"+A", "+B", "+A"}));  // key order: 10.0.0.1, 10.0.0.2, own
}

// Own announcements stay out of the sessions heard, yet their changes reach a listener
// (a sink of this device following its own source) as the replay does.
TEST_F(SapBrowser, OwnAnnouncementsAreNoHeardSessionButReachListeners) {
    auto all = make(), mine = make();
    browser.register_callback(all);
    browser.register_callback("Mine", mine);
    hear(own, 1, sdp_named("Mine", own));
    hear(own, 1, sdp_named("Mine", own, 2));  // the source changed: new version
    hear(own, 1, sdp_named("Mine", own, 2), sap::packet::deletion);
    EXPECT_EQ(mine->log, (std::vector<std::string>{"+Mine", "+Mine", "-Mine"}));
    EXPECT_EQ(all->log, mine->log);
    EXPECT_TRUE(browser.sdp_sap_ids().empty());
}

TEST_F(SapBrowser, NameStaysWhileAnySessionCarriesIt) {
    auto a = make();
    browser.register_callback("A", a);
    hear("10.0.0.1", 1, sdp_named("A", "10.0.0.1"));
    hear("10.0.0.2", 2, sdp_named("A", "10.0.0.2"));
    hear("10.0.0.3", 3, sdp_named("B", "10.0.0.3"));
    hear(own, 4, sdp_named("A", own));
    EXPECT_EQ(browser.sdp_sap_ids(), (std::set<std::string>{"sap://A", "sap://B"}));
    // The own session reaches the callback as the third "+A", although the set of names is built
    // from the heard sessions only.
    EXPECT_EQ(a->log, (std::vector<std::string>{"+A", "+A", "+A"}));

    hear(own, 4, sdp_named("A", own), sap::packet::deletion);  // own deletion
    EXPECT_EQ(browser.sdp_sap_ids(), (std::set<std::string>{"sap://A", "sap://B"}));
    hear("10.0.0.1", 1, sdp_named("A", "10.0.0.1"), sap::packet::deletion);
    EXPECT_EQ(browser.sdp_sap_ids(), (std::set<std::string>{"sap://A", "sap://B"}));

    // Expiry of the last one takes the name off.
    clock.advance(3601);
    hear("10.0.0.3", 3, sdp_named("B", "10.0.0.3"));  // refreshed
    browser.get_listener().check_remove_old_sessions();
    EXPECT_EQ(browser.sdp_sap_ids(), (std::set<std::string>{"sap://B"}));
    EXPECT_EQ(a->log, (std::vector<std::string>{"+A", "+A", "+A", "-A", "-A", "-A"}));
}

TEST_F(SapBrowser, RenamedUnderTheSameKey) {
    hear("10.0.0.1", 1, sdp_named("Old"));
    hear("10.0.0.1", 1, sdp_named("New"));
    // The second description replaces the first under the same origin and hash. The old name has
    // to go with it, though no deletion was heard.
    EXPECT_EQ(browser.sdp_sap_ids(), (std::set<std::string>{"sap://New"}));
}

TEST_F(SapBrowser, UnreadableSdpIsSkipped) {
    auto all = make();
    browser.register_callback(all);
    // A line without '=', a start time that is not a number, and an empty name. None of them may
    // reach a callback or leave a name behind.
    for (const std::string bad : {"v=0\r\nx\r\n", "v=0\r\nt=now 0\r\n", "v=0\r\ns=\r\n"}) hear("10.0.0.1", 7, bad);
    EXPECT_TRUE(all->log.empty());
    EXPECT_TRUE(browser.sdp_sap_ids().empty());
    hear("10.0.0.1", 8, sdp_named("Fine"));
    EXPECT_EQ(all->log, (std::vector<std::string>{"+Fine"}));
}

TEST_F(SapBrowser, UnregisterAndExpiredCallbacksArePruned) {
    auto a = make(), gone = make();
    browser.register_callback("A", a);
    browser.register_callback("A", a);  // twice: called twice
    browser.register_callback("A", gone);
    browser.register_callback(a);
    // Entries count registrations, not callbacks: three under "A" and one for all sessions.
    EXPECT_EQ(browser.callback_entries(), 4u);
    // This drops the only owner, so the entry can expire only if the browser holds its callbacks
    // weakly.
    gone.reset();
    hear("10.0.0.1", 1, sdp_named("A"));
    // One announcement gives three calls: two from the double registration under "A" and one from
    // the list for all sessions.
    EXPECT_EQ(a->log.size(), 3u);
    EXPECT_EQ(browser.callback_entries(), 3u);  // the expired entry went on delivery

    browser.unregister_callback("", a);  // only the list of the empty name: nothing
    EXPECT_EQ(browser.callback_entries(), 3u);
    browser.unregister_callback("A", a);
    // One call removes both entries of the callback under "A", so 3 becomes 1; the entry for all
    // sessions stays until the call without a name.
    EXPECT_EQ(browser.callback_entries(), 1u);
    browser.unregister_callback(a);
    EXPECT_EQ(browser.callback_entries(), 0u);
    // A new hash makes this a new session. A repetition would be silent anyway and would not show
    // that the callback is gone.
    hear("10.0.0.1", 2, sdp_named("A"));
    EXPECT_EQ(a->log.size(), 3u);

    // Entries of callbacks that died without unregistering do not pile up per name.
    for (int i = 0; i < 100; ++i) browser.register_callback("N" + std::to_string(i), make());
    // Each of the hundred callbacks above died as soon as its register call ended. By the final
    // count the dead entries under all those names must be gone, not just those under "N0".
    auto live = make();
    browser.register_callback("N0", live);
    browser.unregister_callback(live);
    EXPECT_EQ(browser.callback_entries(), 0u);
}

TEST_F(SapBrowser, CallbackMayUnregisterItselfDuringDelivery) {
    struct self_removing final : sap::browser_callback {
        sap::service_browser* b = nullptr;
        // Weak, since a shared pointer to itself would keep the object alive for good.
        std::weak_ptr<self_removing> self;
        int calls = 0;
        void added(std::shared_ptr<sdp::session_description>) override {
            ++calls;
            // Runs in the middle of a delivery, so the browser has to cope with its list of
            // callbacks changing under it.
            b->unregister_callback(self);
        }
        void removed(std::shared_ptr<sdp::session_description>) override {}
    };
    auto cb = std::make_shared<self_removing>();
    cb->b = &browser;
    cb->self = cb;
    browser.register_callback("A", cb);
    hear("10.0.0.1", 1, sdp_named("A"));
    hear("10.0.0.2", 1, sdp_named("A"));
    // The second announcement has another origin and is a new session, so a callback still
    // registered would have been called twice.
    EXPECT_EQ(cb->calls, 1);
}

TEST_F(SapBrowser, ThrowingCallbackDoesNotStopTheOthers) {
    // One method throws a standard exception and the other a plain int, so catching std::exception
    // alone would not be enough.
    struct thrower final : sap::browser_callback {
        void added(std::shared_ptr<sdp::session_description>) override { throw std::runtime_error("boom"); }
        void removed(std::shared_ptr<sdp::session_description>) override { throw 42; }
    };
    auto bad = std::make_shared<thrower>();
    auto good = make();
    browser.register_callback("A", bad);
    browser.register_callback(good);
    hear("10.0.0.1", 1, sdp_named("A"));
    hear("10.0.0.1", 1, sdp_named("A"), sap::packet::deletion);
    EXPECT_EQ(good->log, (std::vector<std::string>{"+A", "-A"}));
}

TEST_F(SapBrowser, IdsInTextOrder) {
    // B is heard first, so the order checked below cannot be the order of arrival.
    hear("10.0.0.1", 1, sdp_named("B"));
    hear("10.0.0.1", 2, sdp_named("A"));
    const auto ids = browser.sdp_sap_ids();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{"sap://A", "sap://B"}));
}

TEST_F(SapBrowser, NamesBoundedWithTheHeardSessions) {
    const std::size_t cap = tools::limits::sap_listener_max_sessions;
    hear("10.0.0.1", 1, sdp_named("first"));
    // Makes "first" strictly the oldest session, so it is the one to give way when the loop brings
    // the total to one over the limit.
    clock.advance(1);
    for (std::size_t i = 0; i < cap; ++i)
        hear("10.0.1.1", static_cast<std::uint16_t>(i + 1), sdp_named("n" + std::to_string(i)));
    const auto ids = browser.sdp_sap_ids();
    // Two limits apply, one in the listener and one in the browser, and the smaller decides how
    // many names remain.
    EXPECT_EQ(ids.size(), std::min(cap, tools::limits::sap_browser_max_sessions));
    EXPECT_EQ(ids.count("sap://first"), 0u);
}

}  // namespace
