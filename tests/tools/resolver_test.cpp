/*
 * Exercises a process-wide registry that keeps entries by type name and slot number. The tests
 * register either a ready object or a creator through the manager, then fetch by type and slot and
 * check identity, lifetime and error text. Creators must run on the first fetch, once even when
 * threads race, and again after a failure. The last tests probe from a second thread to show that
 * creators and destructors run while the registry lock is free.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "tools/resolver.h"

namespace {

namespace r = tools::resolver;

// Each test uses its own types; the fixture below still empties the process-wide store and
// zeroes the counters before each test, so shuffled and repeated runs in one process start
// from the same state.
struct alpha {
    int value = 1;
};
struct beta {};
struct gamma_t {};
// Must stay unregistered: the error tests rely on its key being absent from the map.
struct never {};
struct removed {};
struct lazy {
    static std::atomic<int> made;
    lazy() { ++made; }
};
std::atomic<int> lazy::made{0};
struct racy {
    static std::atomic<int> made;
    racy() {
        ++made;
        // Keeps the first construction running long enough for the other threads to ask for the
        // same object meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};
std::atomic<int> racy::made{0};
struct flaky {};
struct replaced {
    explicit replaced(int v) : v(v) {}
    int v;
};
struct with_path {
    explicit with_path(const std::string& p) : path(p) {}
    std::string path;
};

// Counts the objects of RemovedEntriesDieOutsideTheLock destroyed while others could use the registry.
std::atomic<int> held_freed_outside{0};

class Resolver : public ::testing::Test {
protected:
    // The counters are zeroed after the emptying, because a leftover entry may count itself in
    // held_freed_outside as it dies.
    void SetUp() override {
        empty_the_registry();
        lazy::made = 0;
        racy::made = 0;
        held_freed_outside = 0;
    }
    // Some tests register creators that capture their locals by reference; dropping the entries
    // here keeps a later fetch from calling them.
    void TearDown() override { empty_the_registry(); }

private:
    // The entries die after the lock is released, as remove_item lets them.
    static void empty_the_registry() {
        // Declared before the lock guard, so it is destroyed after it: locals go in reverse order.
        // Swapping the two lines would run the destructors with the lock held.
        std::map<std::string, r::manager::item_vector> doomed;
        std::lock_guard lock(r::manager::mutex_);
        doomed.swap(r::manager::item_map_);
    }
};

// Gives the message of the runtime_error thrown by f, or an empty string when nothing is thrown.
// An exception of another kind passes through and fails the test.
std::string error_of(const boost::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(Resolver, NotRegisteredTextNamesTypeAndSlot) {
    r::manager::set_item<alpha>(new r::singleton_item<alpha>(new alpha), 0);
    r::manager::set_item<alpha>(new r::singleton_item<alpha>(new alpha), 1);
    const std::string key = typeid(alpha).name();
    // Slot 3 lies past the two registered slots, while the type never has no key at all; both must
    // give the same form of message.
    EXPECT_EQ(error_of([] { r::get<alpha>(3); }), "not registered: " + key + " on slot 3");
    EXPECT_EQ(error_of([] { r::get<never>(0); }), std::string("not registered: ") + typeid(never).name() + " on slot 0");
    EXPECT_EQ(error_of([] { r::manager::get_item<never>(0); }),
              std::string("not registered: ") + typeid(never).name() + " on slot 0");
    EXPECT_FALSE(r::manager::is_item<never>(0));
    EXPECT_EQ(r::get<alpha>(1)->value, 1);
}

TEST_F(Resolver, KeyIsTheRttiName) {
    EXPECT_EQ(r::key<std::string>(), typeid(std::string).name());
    struct local {};
    EXPECT_EQ(r::key<local>(), typeid(local).name());
}

TEST_F(Resolver, HigherSlotLeavesLowerSlotsEmpty) {
    r::manager::set_item<beta>(new r::singleton_item<beta>(std::make_shared<beta>()), 2);
    EXPECT_FALSE(r::manager::is_item<beta>(0));
    EXPECT_FALSE(r::manager::is_item<beta>(1));
    EXPECT_TRUE(r::manager::is_item<beta>(2));
    EXPECT_FALSE(r::manager::is_item<beta>(3));
    // An empty slot below a registered one gives a null entry here, whereas get_item throws for a
    // type with no key. r::get throws in both cases.
    EXPECT_EQ(r::manager::get_item<beta>(0), nullptr);
    EXPECT_NE(error_of([] { r::get<beta>(0); }).find("on slot 0"), std::string::npos);
    // Empty slots are skipped: the vector holds one object, not three.
    EXPECT_EQ(r::get_all<beta>().size(), 1u);
}

TEST_F(Resolver, ReplacedEntryKeepsFetchedObjectAlive) {
    r::manager::set_item<replaced>(new r::singleton_item<replaced>(new replaced(1)), 0);
    std::shared_ptr<replaced> first = r::get<replaced>(0);
    // A weak pointer watches without owning. Once first is reset it can expire only if the
    // registry kept no reference to the replaced object.
    std::weak_ptr<replaced> watch = first;
    r::manager::set_item<replaced>(new r::singleton_item<replaced>(new replaced(2)), 0);
    EXPECT_EQ(first->v, 1);
    EXPECT_EQ(r::get<replaced>(0)->v, 2);
    first.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(Resolver, RemoveItem) {
    r::manager::remove_item<never>();  // never registered: nothing happens
    r::manager::set_item<removed>(new r::singleton_item<removed>(new removed), 0);
    r::manager::set_item<removed>(new r::singleton_item<removed>(new removed), 1);
    // Watches slot 1, as remove_item takes no slot and must drop them all, not just slot 0.
    std::weak_ptr<removed> watch = r::get<removed>(1);
    r::manager::remove_item<removed>();
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(error_of([] { r::get<removed>(0); }), "");
    EXPECT_TRUE(r::get_all<removed>().empty());
    EXPECT_FALSE(r::manager::is_item<removed>(0));
}

TEST_F(Resolver, GetAllInSlotOrder) {
    auto a = std::make_shared<gamma_t>(), b = std::make_shared<gamma_t>();
    // Slot 1 is filled before slot 0, so the order of registration cannot pass for slot order.
    r::manager::set_item<gamma_t>(new r::singleton_item<gamma_t>(b), 1);
    r::manager::set_item<gamma_t>(new r::singleton_item<gamma_t>(a), 0);
    auto all = r::get_all<gamma_t>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
}

TEST_F(Resolver, SingletonCreatorMakesOnFirstGetOnly) {
    r::add_singleton_creator<lazy>(0);
    EXPECT_EQ(lazy::made, 0);
    auto one = r::get<lazy>(0);
    auto two = r::get<lazy>(0);
    EXPECT_EQ(lazy::made, 1);
    EXPECT_EQ(one, two);
}

TEST_F(Resolver, SingletonCreatorMakesOnceUnderRaces) {
    r::add_singleton_creator<racy>(0);
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::shared_ptr<racy>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = r::get<racy>(0); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(racy::made, 1);
    for (auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST_F(Resolver, CreatorFailureIsRetried) {
    int calls = 0;
    r::manager::set_item<flaky>(new r::singleton_creator0<flaky>([&calls]() -> std::shared_ptr<flaky> {
                                    // The first call throws through r::get to the caller and must
                                    // not mark the entry as made; the second fetch calls the
                                    // creator again, hence two calls.
                                    if (++calls == 1) throw std::runtime_error("first fails");
                                    return std::make_shared<flaky>();
                                }),
                                0);
    EXPECT_EQ(error_of([] { r::get<flaky>(0); }), "first fails");
    EXPECT_NE(r::get<flaky>(0), nullptr);
    EXPECT_EQ(calls, 2);
}

TEST_F(Resolver, SimpleCreatorOneBindsItsArgument) {
    r::manager::set_item<with_path>(
        new r::singleton_creator0<with_path>(r::simple_creator1<with_path, std::string>("/webapp/advanced")), 0);
    EXPECT_EQ(r::get<with_path>(0)->path, "/webapp/advanced");
}

TEST_F(Resolver, EmptyCreatorRaisesBadFunctionCall) {
    struct empty_made {};
    // Registering an empty function is accepted; the exception comes only when the fetch calls it.
    r::manager::set_item<empty_made>(new r::singleton_creator0<empty_made>(r::singleton_creator0<empty_made>::creator_type()), 0);
    EXPECT_THROW(r::get<empty_made>(0), boost::bad_function_call);
}

// True when another thread gets through the registry lock while the caller is busy.
bool others_can_use_the_registry() {
    struct probe {};
    auto passed = std::make_shared<std::promise<void>>();
    std::future<void> done = passed->get_future();
    std::thread([passed] {
        r::manager::is_item<probe>(0);
        passed->set_value();
    }).detach();
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST_F(Resolver, GettersRunOutsideTheLock) {
    // The registry lock is recursive: only another thread shows whether it is held.
    struct made {};
    std::atomic<int> free_inside{0};
    auto creator = [&free_inside] {
        if (others_can_use_the_registry()) ++free_inside;
        r::get<alpha>(0);  // and the registry itself may be used
        return std::make_shared<made>();
    };
    r::manager::set_item<alpha>(new r::singleton_item<alpha>(new alpha), 0);
    r::manager::set_item<made>(new r::singleton_creator0<made>(creator), 0);
    EXPECT_NE(r::get<made>(0), nullptr);
    // Added after slot 0 was made, so get_all is what runs this creator. The count of 2 therefore
    // covers one creation through get and one through get_all.
    r::manager::set_item<made>(new r::singleton_creator0<made>(creator), 1);
    EXPECT_EQ(r::get_all<made>().size(), 2u);
    EXPECT_EQ(free_inside, 2);
}

TEST_F(Resolver, RemovedEntriesDieOutsideTheLock) {
    // A local class cannot have static data members, so its destructor counts in a variable at
    // namespace scope. With the lock held during removal, each probe would time out and the count
    // would stay 0.
    struct held {
        ~held() {
            if (others_can_use_the_registry()) ++held_freed_outside;
        }
    };
    r::manager::set_item<held>(new r::singleton_item<held>(new held), 0);
    r::manager::set_item<held>(new r::singleton_item<held>(new held), 1);
    r::manager::remove_item<held>();
    EXPECT_EQ(held_freed_outside, 2);
}

}  // namespace
