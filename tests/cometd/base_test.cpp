// Ids, subscription matching, queued elements and the batch body.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cometd/client.h"
#include "cometd/handler_impl.h"

namespace {

std::string address_part(const std::string& id) { return id.substr(0, id.find('-')); }

TEST(CometdBase, IdsShareTheAddressAndCountUp) {
    cometd::base b;  // each test case runs in a fresh process
    EXPECT_EQ(b.id().substr(b.id().size() - 2), "-0");
    EXPECT_EQ(b.id().substr(0, 2), "0x");
    const std::string one = b.generate_id(), two = b.generate_id();
    EXPECT_EQ(address_part(one), address_part(b.id()));
    EXPECT_EQ(one, address_part(b.id()) + "-1");
    EXPECT_EQ(two, address_part(b.id()) + "-2");
    cometd::base other;
    EXPECT_NE(address_part(other.id()), address_part(b.id()));
    EXPECT_EQ(other.id(), address_part(other.id()) + "-3");
}

TEST(CometdBase, SubscriptionMatching) {
    struct {
        const char* subscription;
        const char* channel;
        bool match;
    } cases[] = {
        {"/a/**", "/a/b", true},   {"/a/**", "/a/b/c", true}, {"/a/**", "/a", true},
        {"/a/**", "/abc", true},   {"/a/**", "/b", false},    {"/a/**", "/", false},
        {"/**", "/**", true},      {"/**", "/a", false},      {"/**", "/", false},
        {"/a/*", "/a/b", false},   {"/a/*", "/a/*", true},    {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/c", false}, {"/a/b", "/a", false},
    };
    for (const auto& c : cases) {
        cometd::base b;
        EXPECT_FALSE(b.subscribed_to_any());
        b.subscribe(c.subscription);
        EXPECT_TRUE(b.subscribed_to_any());
        EXPECT_EQ(b.subscribed(c.channel), c.match) << c.subscription << " vs " << c.channel;
    }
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

std::shared_ptr<cometd::string_buffer> text(const char* json) {
    auto b = std::make_shared<cometd::string_buffer>();
    for (const char* p = json; *p; ++p) b->Put(*p);
    return b;
}

TEST(CometdBatch, BodyOfRepliesAndPublications) {
    cometd::message_list list;
    EXPECT_EQ(cometd::handler_impl::batch_body(list), "");
    list.push_back(std::make_shared<cometd::CClientMessage>(true, "i", "c", "/x", text("{}")));
    EXPECT_EQ(cometd::handler_impl::batch_body(list), R"([{"channel":"/x","id":"i","clientId":"c","data":{}}])");
    list.push_front(std::make_shared<cometd::CClientMessage>(false, "", "", "", text(R"({"successful":true})")));
    EXPECT_EQ(cometd::handler_impl::batch_body(list),
              R"([{"successful":true},{"channel":"/x","id":"i","clientId":"c","data":{}}])");
}

TEST(CometdClient, MessagesQueuedFromTwoElements) {
    cometd::client c(7);
    EXPECT_EQ(c.if_port_id(), 7u);
    EXPECT_FALSE(c.messages_queued());  // no queue
    c.queue_message(nullptr);
    EXPECT_FALSE(c.messages_queued());  // empty queue
    c.queue_message(new cometd::CClientMessage(false, "", "", "", text("{}")));
    EXPECT_FALSE(c.messages_queued());
    c.queue_message(new cometd::CClientMessage(false, "", "", "", text("{}")));
    EXPECT_TRUE(c.messages_queued());
}

TEST(CometdClient, PublishOnlyOnSubscribedChannels) {
    cometd::client c(0);
    auto doc = std::make_shared<cometd::json_document>(0x1);
    doc->Parse(R"({"v":1})");
    c.publish("/x", std::shared_ptr<const cometd::json_document>(doc));
    EXPECT_FALSE(c.messages_queued());
    c.subscribe("/x");
    c.queue_message(nullptr);
    c.publish("/x", std::shared_ptr<const cometd::json_document>(doc));
    EXPECT_FALSE(c.messages_queued());  // one element
    c.publish("/x", std::shared_ptr<const cometd::json_document>(doc));
    EXPECT_TRUE(c.messages_queued());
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
