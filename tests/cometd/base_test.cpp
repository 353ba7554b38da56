// Ids, subscription matching, queued elements and the batch body.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cometd/client.h"
#include "cometd/handler_impl.h"

namespace {

std::string prefix_part(const std::string& id) { return id.substr(0, id.find('-')); }

TEST(CometdBase, IdsShareTheirPrefixAndCountUp) {
    // The counter is process-wide: earlier tests (and earlier repeats) have moved it on.
    const std::int32_t start = cometd::counter.load();
    const auto nth = [start](std::int32_t k) { return "-" + std::to_string(start + k); };
    cometd::base b;
    EXPECT_EQ(b.id().substr(b.id().find('-')), nth(0));
    EXPECT_TRUE(std::regex_match(b.id(), std::regex("0x[0-9a-f]+" + nth(0)))) << b.id();
    const std::string one = b.generate_id(), two = b.generate_id();
    EXPECT_EQ(prefix_part(one), prefix_part(b.id()));
    EXPECT_EQ(one, prefix_part(b.id()) + nth(1));
    EXPECT_EQ(two, prefix_part(b.id()) + nth(2));
    cometd::base other;
    EXPECT_NE(prefix_part(other.id()), prefix_part(b.id()));
    EXPECT_EQ(other.id(), prefix_part(other.id()) + nth(3));
}

// The id is a client's only credential: its prefix must tell nothing about the process
// (no address) and nothing about the next client's.
TEST(CometdBase, IdPrefixesAreDrawnNotDerived) {
    std::vector<std::unique_ptr<cometd::base>> made;
    std::set<std::uint64_t> prefixes;
    for (int i = 0; i < 1000; ++i) {
        made.push_back(std::make_unique<cometd::base>());
        const std::uint64_t prefix = std::stoull(prefix_part(made.back()->id()), nullptr, 16);
        EXPECT_NE(prefix, reinterpret_cast<std::uintptr_t>(made.back().get())) << made.back()->id();
        prefixes.insert(prefix);
    }
    EXPECT_EQ(prefixes.size(), made.size());
    // Heap addresses of objects made one after another lie close together; drawn values
    // spread over the whole 64-bit range.
    EXPECT_GT(*prefixes.rbegin() - *prefixes.begin(), std::uint64_t{1} << 62);
    const auto high = std::count_if(prefixes.begin(), prefixes.end(), [](std::uint64_t p) { return p >> 63; });
    EXPECT_GT(high, 400);
    EXPECT_LT(high, 600);
}

TEST(CometdBase, UnsubscribeRemovesOnlyItsOwnText) {
    cometd::base b;
    b.subscribe("/a/**");
    b.subscribe("/a/**");
    b.unsubscribe("/a/b");
    EXPECT_TRUE(b.subscribed("/a/b"));
    b.unsubscribe("/a/**");
    EXPECT_FALSE(b.subscribed("/a/b"));
    EXPECT_FALSE(b.subscribed_to_any());
}

cometd::shared_text text(const char* json) { return std::make_shared<const std::string>(json); }

std::shared_ptr<const cometd::CClientMessage> publication(const char* channel, const cometd::shared_text& data) {
    return std::make_shared<const cometd::CClientMessage>(true, channel, data);
}

// A publication's ids are written out with the batch, from the owner's prefix and its number.
TEST(CometdBatch, BodyOfRepliesAndPublications) {
    cometd::base owner;
    cometd::message_list list;
    EXPECT_EQ(cometd::handler_impl::batch_body(list, &owner), "");
    list.push_back({publication("/x", text("{}")), 5});
    const std::string id = prefix_part(owner.id()) + "-5";
    EXPECT_EQ(owner.id_of(5), id);
    EXPECT_EQ(cometd::handler_impl::batch_body(list, &owner),
              R"([{"channel":"/x","id":")" + id + R"(","clientId":")" + owner.id() + R"(","data":{}}])");
    list.insert(list.begin(), {std::make_shared<const cometd::CClientMessage>(false, "", text(R"({"successful":true})"))});
    list.push_back({publication("/y", text("[1]")), -12});
    EXPECT_EQ(cometd::handler_impl::batch_body(list, &owner),
              R"([{"successful":true},{"channel":"/x","id":")" + id + R"(","clientId":")" + owner.id() +
                  R"(","data":{}},{"channel":"/y","id":")" + prefix_part(owner.id()) + R"(--12","clientId":")" +
                  owner.id() + R"(","data":[1]}])");
    // The queue bound counts the id as the batch writes it.
    EXPECT_EQ(list.back().size(owner), owner.id_of(-12).size() + owner.id().size() + 2 + 3);
}

// The id an element is written with is the one generate_id makes of the same number.
TEST(CometdBase, IdOfANumberIsTheGeneratedId) {
    cometd::base b;
    const std::int32_t n = cometd::counter.load();
    EXPECT_EQ(b.id_of(n), b.generate_id());
    EXPECT_EQ(cometd::base::next_number(), n + 1);
    for (const std::int32_t k : {0, 9, 10, -1, 2147483647, -2147483647 - 1})
        EXPECT_EQ(b.id_of(k).size(), cometd::base::id_size(k)) << k;
}

// One publication's text is read by every subscriber's flush, on several I/O threads at
// once: it is written once and only read afterwards.
TEST(CometdBatch, SharedTextIsReadOnlyAndReadConcurrently) {
    static_assert(std::is_same<cometd::shared_text, std::shared_ptr<const std::string>>::value,
                  "a shared text cannot be changed through the pointer");
    static_assert(std::is_same<decltype(cometd::CClientMessage::data), const cometd::shared_text>::value,
                  "a queued element shares a read-only text");
    cometd::base owner;
    constexpr int readers = 8;
    for (int round = 0; round < 200; ++round) {
        // A text that fills its first buffer exactly: a reader that terminated it in place
        // would reallocate it under the others.
        cometd::json_document value(0x1);
        value.SetString(std::string(254 + round % 3, 'a').c_str(), value.GetAllocator());
        const cometd::shared_text shared = cometd::write_buffer(value);
        const std::string before = *shared;
        std::vector<cometd::message_list> lists(readers);
        const auto message = publication("/x", shared);
        for (int i = 0; i < readers; ++i) lists[i].push_back({message, i});
        std::atomic<int> ready{0};
        std::vector<std::string> bodies(readers);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // The readers start together; a waiting one gives its core to those not
                // started yet (eight spinning on two cores held them off for seconds).
                while (ready.load() < readers) std::this_thread::yield();
                bodies[i] = cometd::handler_impl::batch_body(lists[i], &owner);
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(*shared, before);
        for (int i = 0; i < readers; ++i)
            ASSERT_EQ(bodies[i], R"([{"channel":"/x","id":")" + owner.id_of(i) + R"(","clientId":")" + owner.id() +
                                     R"(","data":)" + before + "}]");
    }
}

TEST(CometdClient, PublishOnlyOnSubscribedChannels) {
    cometd::client c(7);
    EXPECT_EQ(c.if_port_id(), 7u);
    auto doc = std::make_shared<cometd::json_document>(0x1);
    doc->Parse(R"({"v":1})");
    c.publish("/x", std::shared_ptr<const cometd::json_document>(doc));
    EXPECT_FALSE(c.publications_queued());
    c.subscribe("/x");
    c.publish("/x", std::shared_ptr<const cometd::json_document>(doc));
    EXPECT_TRUE(c.publications_queued());
}

// Bayeux channel patterns: "/**" covers every level below, "/*" one level; neither covers
// the parent itself or a sibling sharing its text.
TEST(CometdBase, ChannelPatterns) {
    const struct {
        const char* subscription;
        const char* channel;
        bool match;
    } cases[] = {
        {"/a/b", "/a/b", true},         {"/a/b", "/a/bc", false},      {"/a/b", "/a", false},
        {"/a/**", "/a/b", true},        {"/a/**", "/a/b/c", true},     {"/a/**", "/a", false},
        {"/a/**", "/ab", false},        {"/a/**", "/abc/d", false},    {"/a/**", "/a/", false},
        {"/a/*", "/a/b", true},         {"/a/*", "/a/b/c", false},     {"/a/*", "/a", false},
        {"/a/*", "/ab", false},         {"/a/*", "/ab/c", false},      {"/**", "/a", true},
        {"/**", "/a/b/c", true},        {"/*", "/a", true},            {"/*", "/a/b", false},
        {"/a/b/**", "/a/b/c/d", true},  {"/a/b/**", "/a/bc/d", false}, {"/a/b/*", "/a/b/c", true},
        {"/a*", "/ab", false},          {"/a/**", "/a/**", true},      {"/a/**", "/b", false},
        {"/a/b", "/a/b/c", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(cometd::base::matches(k.subscription, k.channel), k.match) << k.subscription << " " << k.channel;
        cometd::base b;
        EXPECT_FALSE(b.subscribed_to_any());
        b.subscribe(k.subscription);
        EXPECT_TRUE(b.subscribed_to_any());
        EXPECT_EQ(b.subscribed(k.channel), k.match) << k.subscription << " " << k.channel;
    }
}

TEST(CometdTransport, JsonpCallbackNames) {
    for (const char* ok : {"cb", "_cometd_jsonp_12", "a.b$c", "X"})
        EXPECT_TRUE(cometd::handler_impl::valid_callback(ok)) << ok;
    for (const char* bad : {"", "alert(1);x", "a%28", "a b", "a\nb", "a-b", "<script>", "a/b"})
        EXPECT_FALSE(cometd::handler_impl::valid_callback(bad)) << bad;
    EXPECT_TRUE(cometd::handler_impl::valid_callback(std::string(64, 'a')));
    EXPECT_FALSE(cometd::handler_impl::valid_callback(std::string(65, 'a')));
}

}  // namespace
