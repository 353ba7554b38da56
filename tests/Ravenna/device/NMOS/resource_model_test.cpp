// Common members, change rule, registration order and collection lookups.

#include <gtest/gtest.h>

#include <regex>

#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "Ravenna/device/NMOS/support/fixtures.h"

namespace {

using namespace device::NMOS;
using test::nmos::document_of;

// A resource kind whose hooks answer what the test sets.
class probe : public NMOSBaseResource {
public:
    // The two ids serve different lookups: nmos_id is the one that collection requests name, while
    // id is the internal key used by CreateResource, GetResource and EraseItem. The type goes in
    // type_, which both DoGetType overloads read.
    probe(const NMOSHostInformation& host, std::string type, std::string nmos_id, std::string id = "")
        : NMOSBaseResource(host), type_(std::move(type)) {
        SetNMOSId(nmos_id);
        SetId(id);
    }
    // Answers both DoUpdate and DoPut, so one flag drives the Update and Put rows of the change
    // table.
    bool update_result = false;
    ConnectionResponse patch_result = ConnectionNotFound;
    // While false, DoPatch falls through to the base hook, which the tests expect to answer
    // ConnectionNotFound; patch_result and patch_changes_document then have no effect.
    bool own_patch = false;
    bool patch_changes_document = false;
    bool available = true;

protected:
    bool DoUpdate(const rapidjson::PoolValue&) override { return update_result; }
    bool DoPut(const rapidjson::PoolValue&, device::bridge_callback&) override { return update_result; }
    ConnectionResponse DoPatch(const rapidjson::PoolValue& b, device::bridge_callback& c, rapidjson::PoolValue& r,
                               rapidjson::PoolAllocator& a) override {
        // The counter moves whatever patch_result says, so a rejected patch can still alter the
        // document. The "Patch 3" and "Patch 2" rows rely on this to show that a changed document
        // alone does not renew.
        if (own_patch && patch_changes_document) ++patched_;
        return own_patch ? patch_result : NMOSBaseResource::DoPatch(b, c, r, a);
    }
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const override {
        object.AddMember("kind", "probe", a);
        // Left out while zero, so an unpatched probe has exactly the members the fresh-document
        // and member-name checks expect. The first counted patch adds "patched":1, which makes the
        // document differ.
        if (patched_) object.AddMember("patched", patched_, a);
    }
    int patched_ = 0;
    ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& a,
                                       const std::string& sub) const override {
        // Echoes the requested sub-path so a test can see that the collection passed it through.
        // The string is copied with the allocator because the value may outlive the sub argument.
        value.AddMember("sub", rapidjson::PoolValue(sub.c_str(), a), a);
        return ConnectionSuccess;
    }
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& a) const override {
        object.AddMember("type", rapidjson::PoolValue(type_.c_str(), a), a);
    }
    const std::string& DoGetType() const override { return type_; }
    bool DoIsAvailable() const override { return available; }

private:
    std::string type_;
};

class probes : public NMOSCollection<probe> {
public:
    using NMOSCollection::NMOSCollection;
    // Counts factory calls, which tells a newly built item from an existing one that was handed
    // back.
    int created = 0;
    // Indexes by position, not by id, so positions shift after an erase: once "2" is gone from 1,
    // 2, 3, at(1) is item "3".
    probe& at(std::size_t i) { return *m_Items.at(i); }

protected:
    NMOSResourceSet DoUpdate(const rapidjson::PoolValue&) override { return {}; }
    const std::string& GetType() const override {
        static const std::string t = "probes";
        return t;
    }
    std::unique_ptr<probe> DoCreateItem(const std::string& id) const override {
        // The hook is const but has to count its calls. Casting const away is valid here because
        // the tests declare their probes collections non-const.
        ++const_cast<probes*>(this)->created;
        // The prefix keeps the two ids distinct: CreateResource("1") yields id "1" and NMOS id
        // "nmos-1", so a lookup by the wrong one fails.
        return std::make_unique<probe>(m_HostInformation, "sender", "nmos-" + id, id);
    }
};

// The hooks here never touch the callback; the interface belongs to the device layer.
device::bridge_callback& no_callback() {
    alignas(16) static unsigned char storage[64];
    return *static_cast<device::bridge_callback*>(static_cast<void*>(storage));
}

struct ResourceModel : ::testing::Test {
    test::nmos::node_model model;
    rapidjson::PoolDocument doc{0x7e20};
    // Hands out the same document each time, reset to an empty object, so a reference from an
    // earlier call sees the reset too. The probe hooks ignore the content.
    const rapidjson::PoolValue& body() {
        doc.SetObject();
        return doc;
    }
};

TEST_F(ResourceModel, FreshResourceCommonMembersComeFirst) {
    probe p(model.node, "sender", "");
    const std::string text = document_of(p);
    // regex_match must cover the whole text, so an extra, missing or reordered member fails. Only
    // the version digits are left open, since they change from run to run.
    EXPECT_TRUE(std::regex_match(text, std::regex(
        R"re(\{"description":"","id":"","version":"[0-9]+:[0-9]+","label":"","tags":\{\},"kind":"probe"\})re")))
        << text;
    EXPECT_FALSE(p.GetRegistered());
    rapidjson::PoolDocument t(0x7e21);
    p.GetType(t, t.GetAllocator());
    EXPECT_EQ(rapidjson::ConstValueRef(t).ToString(), "{\"type\":\"sender\"}");
}

TEST_F(ResourceModel, ChangeRuleTable) {
    // How each operation treats version and registered flag.
    struct row {
        const char* what;
        bool update_result;
        bool own_patch;
        ConnectionResponse patch_result;
        bool changes_document;
        int op;  // 0 Update(state), 1 Update(path,value), 2 Put, 3 Patch, 4 GetConnection
        // True means both effects together: a new version and a cleared registered flag. False
        // means neither happens.
        bool renews;
    } rows[] = {
        {"Update true", true, false, ConnectionNotFound, false, 0, true},
        {"Update false", false, false, ConnectionNotFound, false, 0, false},
        {"Update(path) default", true, false, ConnectionNotFound, false, 1, false},
        {"Put true", true, false, ConnectionNotFound, false, 2, true},
        {"Put false", false, false, ConnectionNotFound, false, 2, false},
        // A PATCH renews only when the IS-04 document changed (staging shows only in IS-05).
        {"Patch 0 changing the document", false, true, ConnectionSuccess, true, 3, true},
        {"Patch 0 leaving the document", false, true, ConnectionSuccess, false, 3, false},
        {"Patch 4 changing the document", false, true, ConnectionScheduled, true, 3, true},
        {"Patch 3", false, true, ConnectionBadRequest, true, 3, false},
        {"Patch 2", false, true, ConnectionRedirect, true, 3, false},
        {"Patch default", false, false, ConnectionNotFound, false, 3, false},
        {"GetConnection", true, false, ConnectionNotFound, false, 4, false},
    };
    for (const auto& r : rows) {
        probe p(model.node, "sender", "x");
        p.update_result = r.update_result;
        p.own_patch = r.own_patch;
        p.patch_changes_document = r.changes_document;
        p.patch_result = r.patch_result;
        // A fresh resource starts unregistered, so the flag must be set first or a renewal could
        // not be seen clearing it.
        p.SetRegistered(true);
        rapidjson::PoolDocument scratch(0x7e22);
        scratch.SetObject();
        // Read after all the setup, so that only the operation under test can account for a
        // difference.
        const std::string before = p.GetVersion();
        switch (r.op) {
            case 0: EXPECT_EQ(p.Update(body()), r.update_result) << r.what; break;
            // The row sets update_result to true, so a false answer shows that the path form does
            // not simply return what DoUpdate says.
            case 1: EXPECT_FALSE(p.Update("$.x", body())) << r.what; break;
            case 2: EXPECT_EQ(p.Put(body(), no_callback()), r.update_result) << r.what; break;
            case 3:
                EXPECT_EQ(p.Patch(body(), no_callback(), scratch, scratch.GetAllocator()),
                          r.own_patch ? r.patch_result : ConnectionNotFound)
                    << r.what;
                break;
            case 4: EXPECT_EQ(p.GetConnection(scratch, scratch.GetAllocator(), "active"), ConnectionSuccess); break;
        }
        EXPECT_EQ(p.GetRegistered(), !r.renews) << r.what;
        if (r.renews)
            EXPECT_NE(p.GetVersion(), before) << r.what;
        else
            EXPECT_EQ(p.GetVersion(), before) << r.what;
    }
}

// Versions and activation times share one time base, TAI.
TEST_F(ResourceModel, RenewedVersionIsNewTaiReading) {
    probe p(model.node, "sender", "x");
    p.update_result = true;
    const Timestamp before = device::NMOS::tai_now();
    ASSERT_TRUE(p.Update(body()));
    const Timestamp v = from_string(p.GetVersion());
    // This check and the next bracket the version between two TAI readings taken around the
    // update.
    EXPECT_GE(device::NMOS::nanoseconds_between(before, v), 0);
    EXPECT_GE(device::NMOS::nanoseconds_between(v, device::NMOS::tai_now()), 0);
    // The margin of one covers a second boundary between the two clock reads: a version taken at
    // UTC second 100 and compared at 101 gives the offset minus 1. A version in UTC would give
    // about 0.
    EXPECT_GE(v.seconds - utc_now().seconds, device::NMOS::tai_utc_offset_seconds - 1) << "a UTC reading";
}

TEST_F(ResourceModel, SetLabelReportsChange) {
    probe p(model.node, "sender", "x");
    EXPECT_TRUE(p.SetLabel("a"));
    EXPECT_FALSE(p.SetLabel("a"));
    // Clearing a label counts as a change too; only setting the value already held returns false.
    EXPECT_TRUE(p.SetLabel(""));
}

TEST_F(ResourceModel, RegistrationOrder) {
    probe receiver(model.node, "receiver", "1"), sender_b(model.node, "sender", "b"),
        sender_a(model.node, "sender", "a"), sender_ab(model.node, "sender", "ab"), flow(model.node, "flow", "0"),
        source(model.node, "source", "z"), device(model.node, "device", "y"), node(model.node, "node", "x"),
        other(model.node, "bridge", "0"), other2(model.node, "clock", "0");
    // Inserted out of order on purpose, so the sequence read back can only come from the
    // comparison. other2 is held back for the insert check below.
    NMOSResourceSet set{&receiver, &sender_b, &sender_ab, &other, &flow, &sender_a, &source, &device, &node};
    std::vector<const NMOSBaseResource*> order(set.begin(), set.end());
    // Kind ranks first and the id breaks ties, so the senders come out as a, ab, b, and the flow
    // with id "0" still follows the source with id "z". The unknown kind goes last.
    std::vector<const NMOSBaseResource*> expected{&node, &device, &source, &flow, &sender_a, &sender_ab, &sender_b,
                                                  &receiver, &other};
    EXPECT_EQ(order, expected);
    // Two unknown kinds: neither less, so one set keeps only one of them.
    EXPECT_FALSE(other < other2);
    // Neither being less than the other makes them equivalent to an ordered set, so the insert
    // below is refused. Both also carry the id "0".
    EXPECT_FALSE(other2 < other);
    EXPECT_FALSE(set.insert(&other2).second);
    // One resource per (type, id).
    probe twin(model.node, "sender", "a");
    // twin is a separate object, so the refusal shows that the set compares the resources pointed
    // to, not their addresses.
    EXPECT_FALSE(set.insert(&twin).second);
    // Bytewise: upper case before lower case, a prefix first.
    probe upper(model.node, "sender", "B");
    // 'B' is 0x42 and 'a' is 0x61, so "B" sorts first, where an order ignoring case would put it
    // after "a".
    EXPECT_TRUE(upper < sender_a);
}

TEST_F(ResourceModel, CollectionLookups) {
    probes c(model.node);
    rapidjson::PoolDocument out(0x7e23);
    auto& a = out.GetAllocator();

    EXPECT_TRUE(c.Get(out, a));
    EXPECT_EQ(rapidjson::ConstValueRef(out).ToString(), "[]");
    EXPECT_EQ(c.GetConnection(out, a, "", ""), ConnectionSuccess);
    EXPECT_EQ(rapidjson::ConstValueRef(out).ToString(), "[]");

    NMOSBaseResource* first = c.CreateResource("1");
    // A known id returns the existing item without calling the factory again, so created stays at
    // 1.
    EXPECT_EQ(c.CreateResource("1"), first);
    EXPECT_EQ(c.created, 1);
    c.CreateResource("2");
    c.CreateResource("3");
    EXPECT_EQ(c.GetResource("2")->GetNMOSId(), "nmos-2");
    EXPECT_EQ(c.GetResource("4"), nullptr);
    EXPECT_EQ(c.Type(), "probes");

    EXPECT_EQ(c.GetConnection(out, a, "", ""), ConnectionSuccess);
    // An empty id lists the items by NMOS id, each with a trailing slash, in creation order.
    EXPECT_EQ(rapidjson::ConstValueRef(out).ToString(), "[\"nmos-1/\",\"nmos-2/\",\"nmos-3/\"]");
    EXPECT_EQ(c.GetConnection(out, a, "nmos-2", "staged"), ConnectionSuccess);
    // With an id given, the item's own hook answers, and its object replaces the list that out
    // held before.
    EXPECT_EQ(rapidjson::ConstValueRef(out).ToString(), "{\"sub\":\"staged\"}");

    rapidjson::PoolDocument keep(0x7e24);
    // A marker value: a failed Get must leave the caller's document as it was.
    keep.Parse("\"unchanged\"");
    EXPECT_FALSE(c.Get(keep, keep.GetAllocator(), "nmos-9"));
    EXPECT_EQ(rapidjson::ConstValueRef(keep).ToString(), "\"unchanged\"");
    EXPECT_EQ(c.GetConnection(out, a, "nmos-9", ""), ConnectionNotFound);
    EXPECT_FALSE(c.Put(body(), "nmos-9", no_callback()));
    // An empty id addresses no item for Put or Patch, unlike Get and GetConnection, where it means
    // the whole collection.
    EXPECT_FALSE(c.Put(body(), "", no_callback()));
    EXPECT_EQ(c.Patch(body(), "nmos-9", no_callback(), out, a), ConnectionNotFound);
    EXPECT_EQ(c.Patch(body(), "", no_callback(), out, a), ConnectionNotFound);
    // The item exists here, but own_patch is false, so the answer comes from the base hook and not
    // from a failed lookup.
    EXPECT_EQ(c.Patch(body(), "nmos-1", no_callback(), out, a), ConnectionNotFound);  // default hook

    // Erasing an unknown id does nothing.
    c.EraseItem("9");
    EXPECT_EQ(c.size(), 3u);
    c.EraseItem("2");
    // Fatal on failure, because the lines below index both remaining items.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.at(0).GetId(), "1");
    EXPECT_EQ(c.at(1).GetId(), "3");
    EXPECT_TRUE(c.Get(out, a, "nmos-3"));
    EXPECT_EQ(test::nmos::member_names(rapidjson::ConstValueRef(out).ToString()),
              (std::vector<std::string>{"description", "id", "version", "label", "tags", "kind"}));

    EXPECT_EQ(c.GetUnregisteredResources().size(), 2u);
    c.at(0).SetRegistered(true);
    c.at(1).SetRegistered(true);
    EXPECT_TRUE(c.GetUnregisteredResources().empty());
    c.at(1).update_result = true;
    // The successful update clears the registered flag, which puts this item back among the
    // unregistered ones.
    c.at(1).Update(body());
    const NMOSResourceSet unregistered = c.GetUnregisteredResources();
    ASSERT_EQ(unregistered.size(), 1u);
    // The set points at the collection's own items, not at copies, so it must be read before they
    // are erased.
    EXPECT_EQ(*unregistered.begin(), &c.at(1));

    c.EraseAll();
    EXPECT_EQ(c.size(), 0u);
}

TEST_F(ResourceModel, UnavailableItemIsNeitherServedNorRegistered) {
    probes c(model.node);
    c.CreateResource("1");
    c.CreateResource("2");
    c.at(0).available = false;
    c.at(0).own_patch = true;
    // With its own hook set to succeed, this item would accept a patch. The ConnectionNotFound
    // expected below can therefore only come from its being unavailable.
    c.at(0).patch_result = ConnectionSuccess;
    rapidjson::PoolDocument out(0x7e25);
    auto& a = out.GetAllocator();
    c.Get(out, a);
    EXPECT_EQ(out.Size(), 1u);
    EXPECT_FALSE(c.Get(out, a, "nmos-1"));
    EXPECT_EQ(c.GetConnection(out, a, "", ""), ConnectionSuccess);
    EXPECT_EQ(rapidjson::ConstValueRef(out).ToString(), "[\"nmos-2/\"]");
    EXPECT_EQ(c.GetConnection(out, a, "nmos-1", ""), ConnectionNotFound);
    EXPECT_EQ(c.Patch(body(), "nmos-1", no_callback(), out, a), ConnectionNotFound);
    const NMOSResourceSet unregistered = c.GetUnregisteredResources();
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ((*unregistered.begin())->GetId(), "2");
    // Still found by its internal id, so its session's updates reach it.
    EXPECT_EQ(c.GetResource("1"), &c.at(0));
}

}  // namespace
