// Client, publications and browses against the real avahi daemon of one private host.
// Runs inside host "a" of a single-host fixture (tests/harness/netns.sh).
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"
#include "zeroconf/recorder.h"

namespace {

using namespace std::chrono_literals;
using zeroconf::service;

// Each thread of a process has a directory under /proc/self/task, so counting the entries counts
// the threads. Skipping names that start with a dot leaves out "." and "..". If the directory
// cannot be opened the result is 0, so a check for a number of extra threads fails rather than
// passes.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A test gets its own client, made in SetUp. The member outlives the locals of the test body, so
// services and browses held there are released before the fixture lets go of the client.
class AvahiSingle : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so client_ may stay null here
        // without being dereferenced.
        if (!test::in_fixture()) GTEST_SKIP() << "needs the netns fixture";
        // The client must be owned by a shared_ptr before it makes a handle; with another owner
        // create_browser and create_service throw std::bad_weak_ptr.
        client_.reset(zeroconf::client::instance(-1));
    }
    std::shared_ptr<zeroconf::client> client_;
};

// Records publication states and the threads they arrive on.
struct state_log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<service::state> states;
    std::thread::id thread;
    // The returned function holds a plain pointer to this log, so the log has to outlive the
    // service that calls it. The tests declare the log before the service, which makes the service
    // go first.
    service::state_callback callback() {
        return [this](service::state s) {
            {
                // The lock covers both fields and ends before the notify, so a woken waiter does
                // not block at once on a mutex still held here.
                std::lock_guard<std::mutex> l(m);
                states.push_back(s);
                thread = std::this_thread::get_id();
            }
            cv.notify_all();
        };
    }
    // Looks through the whole history and not just the last state, so a state that came before the
    // call, or was followed by another, still counts. Returns false once the limit has passed.
    bool wait_for(service::state s, std::chrono::seconds limit = 30s) {
        return test::wait_until(m, cv, [&] {
            for (auto x : states)
                if (x == s) return true;
            return false;
        }, limit);
    }
};

TEST_F(AvahiSingle, InstanceMapsNegativeIndicesAndMakesIndependentClients) {
    EXPECT_EQ(client_->interface_index(), -1);
    // Taken with the fixture's client already running, so its thread is part of the baseline.
    int before = thread_count();
    std::shared_ptr<zeroconf::client> neg(zeroconf::client::instance(-5));
    std::shared_ptr<zeroconf::client> three(zeroconf::client::instance(3));
    // The same index as the client above, to show that instance() makes a new object for it and
    // does not share one.
    std::shared_ptr<zeroconf::client> again(zeroconf::client::instance(3));
    EXPECT_EQ(neg->interface_index(), -1);
    EXPECT_EQ(three->interface_index(), 3);
    EXPECT_NE(three, again);
    EXPECT_EQ(thread_count(), before + 3) << "one event thread per client";
    neg.reset();
    three.reset();
    again.reset();
    // Read straight after the resets with no waiting, so releasing a client has to end its event
    // thread before it returns.
    EXPECT_EQ(thread_count(), before);
}

TEST_F(AvahiSingle, HandlesNeedAClientOwnedByASharedPointer) {
    // A unique_ptr sets up no shared ownership, so the client cannot hand out a shared pointer to
    // itself and both calls below throw.
    std::unique_ptr<zeroconf::client> bare(zeroconf::client::instance(-1));
    auto listener = std::make_shared<test::recorder>();
    EXPECT_THROW(bare->create_browser("", "_http._tcp", "", listener, false), std::bad_weak_ptr);
    EXPECT_THROW(bare->create_service("x", "_http._tcp", 1, {}, {}, [](service::state) {}), std::bad_weak_ptr);
}

TEST_F(AvahiSingle, PublicationIsBrowsedResolvedAndWithdrawn) {
    // Opened before the browse is made, so that the ALL_FOR_NOW record checked at the end cannot
    // be missed.
    test::syslog_capture sys;
    const std::string name = test::unique_name("zc-pub");
    auto listener = std::make_shared<test::recorder>();
    auto browse = client_->create_browser("", "_http._tcp", "_zcsub", listener, false);

    state_log log;
    // The empty string in the middle of the TXT list is there to be dropped: three strings go in,
    // and "a=1" and "b=2" are expected back in that order.
    auto s = client_->create_service(name, "_http._tcp", 4321, {"_zcsub"}, {"a=1", "", "b=2"}, log.callback());
    ASSERT_TRUE(log.wait_for(service::established));
    EXPECT_NE(log.thread, std::this_thread::get_id()) << "states arrive on the event thread";

    test::browse_event e;
    ASSERT_TRUE(listener->wait(true, name, &e));
    EXPECT_EQ(e.type, "_http._tcp");
    EXPECT_EQ(e.address, "127.0.0.1");
    EXPECT_EQ(e.port, 4321);
    EXPECT_EQ(e.host, test::env("TOVREN_FIXTURE") + "-a.local");
    EXPECT_EQ(e.txt, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_NE(e.thread, std::this_thread::get_id());

    // An independent reader of the same records.
    test::browse_line line;
    ASSERT_TRUE(test::browse_until("a", "_zcsub._sub._http._tcp", name, line));
    EXPECT_EQ(line.port, "4321");

    s.reset();
    ASSERT_TRUE(listener->wait(false, name));
    // Checked after the removal has arrived: over its whole life the publication was reported as
    // resolved once.
    EXPECT_EQ(listener->count(true, name), 1u);
    EXPECT_NE(sys.text().find("ALL_FOR_NOW"), std::string::npos);
    for (auto& r : sys.take()) {
        if (r.text.find("ALL_FOR_NOW") != std::string::npos) {
            // 7 is syslog's debug level.
            EXPECT_EQ(r.priority, 7);
        }
    }
}

TEST_F(AvahiSingle, WaitingPublicationReturnsEstablished) {
    const std::string name = test::unique_name("zc-wait");
    // With an empty callback the call itself waits until the name is established, so the peer tool
    // can look for it without a wait on states.
    auto s = client_->create_service(name, "_rtsp._tcp", 5004, {}, {}, {});
    ASSERT_TRUE(s);
    test::browse_line line;
    ASSERT_TRUE(test::browse_until("a", "_rtsp._tcp", name, line));
    EXPECT_EQ(line.txt, "");
    EXPECT_EQ(line.port, "5004");
}

TEST_F(AvahiSingle, TxtStringsOverTheLimitPublishNone) {
    const std::string ok = test::unique_name("zc-txt127");
    const std::string cut = test::unique_name("zc-txt128");
    // Two bytes of "k=" and 125 of value make 127, the longest string that gets through; the
    // second service uses 126 and so reaches 128.
    const std::string k127 = "k=" + std::string(125, 'v');
    auto s1 = client_->create_service(ok, "_zctxt._tcp", 1000, {}, {k127, "z=1"}, {});
    // The short string stands first here, which shows that one string over the limit costs the
    // whole list and not just itself or what follows it.
    auto s2 = client_->create_service(cut, "_zctxt._tcp", 1001, {}, {"z=1", "k=" + std::string(126, 'v')}, {});

    auto listener = std::make_shared<test::recorder>();
    auto browse = client_->create_browser("", "_zctxt._tcp", "", listener, false);
    test::browse_event e;
    ASSERT_TRUE(listener->wait(true, ok, &e));
    EXPECT_EQ(e.txt, (std::vector<std::string>{k127, "z=1"}));
    ASSERT_TRUE(listener->wait(true, cut, &e));
    // The service is still published and resolved, but without TXT strings.
    EXPECT_TRUE(e.txt.empty());
}

TEST_F(AvahiSingle, NameFilterResolvesOnlyThatNameButReportsEveryRemoval) {
    const std::string wanted = test::unique_name("zc-want");
    const std::string other = test::unique_name("zc-other");
    auto listener = std::make_shared<test::recorder>();
    // The browse is made before both services, so it sees them appear and is given the chance to
    // resolve the wrong one.
    auto browse = client_->create_browser(wanted, "_zcflt._tcp", "", listener, false);
    auto s_other = client_->create_service(other, "_zcflt._tcp", 2000, {}, {}, {});
    auto s_wanted = client_->create_service(wanted, "_zcflt._tcp", 2001, {}, {}, {});
    ASSERT_TRUE(listener->wait(true, wanted));
    s_other.reset();
    ASSERT_TRUE(listener->wait(false, other));
    // The removal just received proves that the browse did see this name, so a count of zero means
    // it was filtered out and not that it had yet to arrive.
    EXPECT_EQ(listener->count(true, other), 0u);
    EXPECT_EQ(listener->count(true, wanted), 1u);
}

TEST_F(AvahiSingle, UnresolvableInstanceIsLoggedAndNeverReported) {
    test::syslog_capture sys;
    const std::string name = test::unique_name("zc-ghost");
    // The SRV target names a host that no one answers for: resolution times out.
    test::child pub({"avahi-publish", "-s", "-H", "nobody-here.local", name, "_zcghost._tcp", "7000"});

    auto early = std::make_shared<test::recorder>();
    auto late = std::make_shared<test::recorder>();
    auto b_early = client_->create_browser("", "_zcghost._tcp", "", early, false);
    // avahi-browse sees the instance (without resolving it) once it is announced.
    auto end = std::chrono::steady_clock::now() + 30s;
    // The -p output separates its fields with semicolons, so putting them round the name matches a
    // whole field and not part of a longer name.
    while (test::run({"avahi-browse", "-pt", "_zcghost._tcp"}).find(";" + name + ";") == std::string::npos)
        ASSERT_LT(std::chrono::steady_clock::now(), end);

    // Released while its resolution is pending: nothing may reach its listener. Each
    // browse reports ALL_FOR_NOW once, after the instances present (it has made its
    // resolver by then; the resolution times out only seconds later).
    auto b_late = client_->create_browser("", "_zcghost._tcp", "", late, false);
    // Counts the occurrences in the captured text, moving on one character after each hit so that
    // the same one is not found twice.
    const auto all_for_now = [&] {
        std::size_t n = 0;
        const std::string all = sys.text();
        for (std::size_t at = all.find("ALL_FOR_NOW"); at != std::string::npos; at = all.find("ALL_FOR_NOW", at + 1)) ++n;
        return n;
    };
    end = std::chrono::steady_clock::now() + 30s;
    // Two records are needed, one from each browse; after a single one the late browse might not
    // have started its resolution.
    while (all_for_now() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "ALL_FOR_NOW of both browses";
        std::this_thread::sleep_for(20ms);
    }
    b_late.reset();

    const std::string expected = "failed to resolve service '" + name + "' of type '_zcghost._tcp' in domain 'local'";
    end = std::chrono::steady_clock::now() + 40s;
    // The loop ends quietly at the deadline and leaves the failure to the expectation below it.
    while (sys.text().find(expected) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(200ms);
    EXPECT_NE(sys.text().find(expected), std::string::npos);
    int records = 0;
    for (auto& r : sys.take())
        if (r.text.find(expected) != std::string::npos) {
            // 3 is syslog's error level.
            EXPECT_EQ(r.priority, 3);
            ++records;
        }
    // Both browses saw the unresolvable instance, so two records would mean that the released one
    // had still reported its failure.
    EXPECT_EQ(records, 1) << "the released browse logs nothing";
    EXPECT_EQ(early->count(true, name), 0u);
    EXPECT_TRUE(late->events().empty());
}

// A listener or state callback that throws must not end the process: the exception would
// unwind through avahi's C frames on the event thread.
class throwing_listener final : public zeroconf::browser_listener {
public:
    void resolved(int, const char*, const char*, const char*, const char*, unsigned short,
                  const std::vector<std::string>&) override {
        // Derived from std::exception, so the log record can carry its text after a colon.
        throw std::runtime_error("resolved threw");
    }
    // An int has no what(), so this takes the path for unknown exceptions, whose record ends right
    // after "callback".
    void removed(int, const char*, const char*) override { throw 42; }
};

TEST_F(AvahiSingle, ExceptionsOfCallbacksAreLoggedAndDropped) {
    test::syslog_capture sys;
    const std::string name = test::unique_name("zc-throw");
    auto thrower = std::make_shared<throwing_listener>();
    auto listener = std::make_shared<test::recorder>();
    auto b_throw = client_->create_browser("", "_zcthrow._tcp", "", thrower, false);
    // A second browse of the same type on the same client: it must still get its events although
    // the other listener throws on them.
    auto b_record = client_->create_browser("", "_zcthrow._tcp", "", listener, false);

    state_log log;
    auto s = client_->create_service(name, "_zcthrow._tcp", 3000, {}, {}, [&](service::state st) {
        // The state is recorded before the throw; the other way round the wait for established
        // would time out.
        log.callback()(st);
        throw std::runtime_error("state callback threw");
    });
    ASSERT_TRUE(log.wait_for(service::established));
    ASSERT_TRUE(listener->wait(true, name));
    s.reset();
    ASSERT_TRUE(listener->wait(false, name));

    // The event thread goes on: a later publication is still established and reported.
    const std::string after = test::unique_name("zc-after");
    auto s2 = client_->create_service(after, "_zcthrow._tcp", 3001, {}, {}, {});
    ASSERT_TRUE(listener->wait(true, after));

    auto end = std::chrono::steady_clock::now() + 30s;
    auto count = [&](const std::string& text) {
        std::size_t n = 0, at = 0;
        // One copy of the text serves the whole search, so records that arrive meanwhile cannot
        // shift the positions.
        const std::string all = sys.text();
        while ((at = all.find(text, at)) != std::string::npos) ++n, ++at;
        return n;
    };
    // The throwing browse sees both zc-throw and zc-after, which makes two resolved exceptions.
    // The newline in the other text picks out the records without a message, as those with one go
    // on with a colon.
    while ((count("exception in a DNS-SD callback: resolved threw") < 2 ||
            count("exception in a DNS-SD callback\n") < 1) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("exception in a DNS-SD callback: state callback threw"), 1u);
    EXPECT_EQ(count("exception in a DNS-SD callback: resolved threw"), 2u);
    EXPECT_GE(count("exception in a DNS-SD callback\n"), 1u) << "the removal's non-std exception";
}

}  // namespace

namespace {

// Names libdbus would refuse (it ends the process on a string that is not UTF-8), a name a
// C string would cut at its NUL, and labels DNS cannot carry: each publication fails with
// an exception, nothing reaches D-Bus, and the client goes on working.
TEST_F(AvahiSingle, NamesDBusOrDnsCannotCarryFailWithoutEndingTheProcess) {
    // The literals are split before "b" because b is a hex digit and would otherwise be read as
    // part of the \x escape. The string with a NUL is given its length, since the plain
    // constructor would stop at "a".
    const std::vector<std::string> bad_names = {
        "a\xED\xB0\x80" "b",           // lone low surrogate
        "a\xED\xA0\x80" "b",           // lone high surrogate
        "a\xED\xA0\xBD\xED\xB8\x80" "b",  // CESU-8 pair
        "a\xC0\xAE" "b",               // overlong
        "a\xE0\x80\xAE" "b",           // overlong, three bytes
        "a\xFF" "b", "a\xFE" "b",      //
        "a\xE2\x82",                   // cut sequence
        std::string("a\0b", 3),        // NUL
        std::string(64, 'n'),          // one byte over a DNS label
        "",                            //
    };
    for (const auto& name : bad_names) {
        // Prints the name with its unprintable bytes escaped, so that a failure shows which entry
        // it was.
        SCOPED_TRACE(testing::PrintToString(name));
        // A callback is passed, so the call does not wait for registration: the exception has to
        // come from the call itself.
        EXPECT_THROW(client_->create_service(name, "_http._tcp", 4000, {}, {}, [](service::state) {}),
                     std::runtime_error);
        // The service name is a good one here, so the bad string used as a sub-type is the sole
        // cause of the exception.
        EXPECT_THROW(client_->create_service(test::unique_name("zc-sub"), "_http._tcp", 4000, {name}, {},
                                             [](service::state) {}),
                     std::runtime_error);
    }
    // The service type is checked as well as the name and the sub-types.
    EXPECT_THROW(client_->create_service("x", std::string("_http._tcp\xFF"), 4000, {}, {}, [](service::state) {}),
                 std::runtime_error);
    // The longest label and a name in many scripts still go.
    const std::string longest(63, 'n');
    // The handle is a temporary, so the name is withdrawn again at the end of the statement.
    EXPECT_TRUE(client_->create_service(longest, "_http._tcp", 4001, {}, {}, {}));
    // Holds UTF-8 sequences of two, three and four bytes, so the check that refuses the names
    // above must let each valid length through.
    const std::string words = test::unique_name("zc-\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5");
    EXPECT_TRUE(client_->create_service(words, "_http._tcp", 4002, {}, {}, {})) << "established";
}

}  // namespace
