// The node resource and the device resource against device states.

#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/support/fixtures.h"

namespace {

using test::nmos::device_state;
using test::nmos::document_of;
using test::nmos::member_names;
using test::nmos::node_model;

// Both ids follow from the serial "123456": the first is its hash, the second the hash of the
// first id with "Device" appended. A test that uses another serial cannot compare against them.
const char* kNodeId = "5544b9e7-c6b2-537e-886a-662e77d677e0";
const char* kDeviceId = "d2a701f1-bcf7-53d4-9a14-102f11c5b639";

struct Node : ::testing::Test {
    node_model model{2};
    // Keeps the parsed documents alive for the whole test, because state() hands out references
    // into them. The unique_ptr matters: when the vector grows it moves the pointers, while the
    // documents stay where they are and earlier references remain valid.
    std::vector<std::unique_ptr<rapidjson::PoolDocument>> docs;

    // Each call parses into a document of its own. Two calls with equal text give separate values,
    // so a test that expects "no change" shows that contents are compared and not addresses.
    const rapidjson::PoolValue& state(const std::string& text) {
        docs.push_back(std::make_unique<rapidjson::PoolDocument>(0x7e30));
        return test::nmos::parse(*docs.back(), text);
    }
    const rapidjson::PoolValue& state(const device_state& s) { return state(s.json()); }
};

TEST_F(Node, FirstFullStateBuildsNodeDocument) {
    device_state s;
    s.interfaces = 2;
    model.apply(state(s));
    const std::string text = document_of(model.node);
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"description", "id", "version", "label", "tags", "href",
                                                            "hostname", "caps", "services", "api", "clocks",
                                                            "interfaces"}));
    EXPECT_EQ(model.node.GetId(), "123456");
    EXPECT_EQ(model.node.GetNMOSId(), kNodeId);
    // The version is made at run time, so it is read back from the node and spliced in; the rest
    // of the expected text is constant.
    const std::string head = std::string("{\"description\":\"tovren-1\",\"id\":\"") + kNodeId + "\",\"version\":\"" +
                             model.node.GetVersion() + "\",\"label\":\"Studio 1\",\"tags\":{},";
    // The port 1936 in the href and the endpoints is the API port from the state. It is separate
    // from the 8080 that GetPort() returns below.
    const std::string tail =
        "\"href\":\"http://192.168.1.10:1936\",\"hostname\":\"tovren-1\",\"caps\":{},\"services\":[],"
        "\"api\":{\"versions\":[\"v1.2\"],\"endpoints\":[{\"host\":\"192.168.1.10\",\"port\":1936,\"protocol\":\"http\"}]},"
        "\"clocks\":[{\"name\":\"clk0\",\"ref_type\":\"internal\"},{\"name\":\"clk1\",\"ref_type\":\"ptp\","
        "\"traceable\":true,\"version\":\"IEEE1588-2008\",\"gmid\":\"00-00-5e-ef-10-12-34-56\",\"locked\":true}],"
        "\"interfaces\":[{\"chassis_id\":null,\"name\":\"eth0\",\"port_id\":\"00-00-5e-00-53-0c\"},"
        "{\"chassis_id\":null,\"name\":\"eth1\",\"port_id\":\"00-00-5e-00-53-0d\"}]}";
    EXPECT_EQ(text, head + tail);
    // The API address is the model's; endpoint i answers with its own socket.
    EXPECT_EQ(model.node.GetAddress(), "192.168.1.10");
    // An index selects the overload for one interface, counted from 0, so 1u is the second one.
    EXPECT_EQ(model.node.GetAddress(1u), "192.168.2.10");
    EXPECT_EQ(model.node.GetPort(), 8080);
    EXPECT_EQ(model.node.GetInterfaceCount(), 2u);
    rapidjson::PoolDocument t(0x7e31);
    model.node.GetType(t, t.GetAllocator());
    EXPECT_EQ(rapidjson::ConstValueRef(t).ToString(), "{\"type\":\"node\"}");
}

TEST_F(Node, PtpClockTable) {
    // A lock status of 3 counts as locked; 2, 0 and null do not. The GMID is written in lower
    // case, so 5E-EF comes out as 5e-ef, and an empty one gives way to 00-11-22-33-44-55-66-77
    // without affecting the lock.
    struct row {
        std::string status;  // JSON of "Status"
        std::string gmid;
        bool locked;
    } rows[] = {
        {R"({"GMID":"00-00-5E-EF-10-12-34-56","LockStatus":3})", "00-00-5e-ef-10-12-34-56", true},
        {R"({"GMID":"","LockStatus":3})", "00-11-22-33-44-55-66-77", true},
        {R"({"GMID":"aa-bb-cc-dd-ee-ff-00-11","LockStatus":2})", "aa-bb-cc-dd-ee-ff-00-11", false},
        {R"({"GMID":"aa-bb-cc-dd-ee-ff-00-11","LockStatus":0})", "aa-bb-cc-dd-ee-ff-00-11", false},
        {R"({"GMID":"aa-bb-cc-dd-ee-ff-00-11","LockStatus":null})", "aa-bb-cc-dd-ee-ff-00-11", false},
    };
    for (const auto& r : rows) {
        // A fresh model for each row, since the node keeps the GMID and lock it was last given and
        // one row could otherwise hide a fault in the next.
        node_model m(1);
        const std::string full = R"({"identity":{"serial":"123456","name":"n"},"NMOS":{"api":{"port":1936}},)"
                                 R"("network":{"hostname":"h","interfaces":[{"address":"10.0.0.1"}],"PTP":{"Status":)" +
                                 r.status + "}}}";
        // Initialize goes first because it takes the identity and the API port; Update then reads
        // the network part and builds the href with that port.
        m.node.Initialize(state(full));
        m.node.Update(state(full));
        const std::string text = document_of(m.node);
        const std::string locked = r.locked ? "true" : "false";
        // Traceable only through a grandmaster the device is locked to.
        EXPECT_NE(text.find("\"traceable\":" + locked + ",\"version\":\"IEEE1588-2008\",\"gmid\":\"" + r.gmid +
                            "\",\"locked\":" + locked),
                  std::string::npos)
            << r.status << " -> " << text;
    }
}

TEST_F(Node, IdentityIsTakenOnce) {
    device_state s;
    model.apply(state(s));
    device_state other = s;
    other.serial = "999";
    other.name = "Other";
    // False because the identity is already taken and the port is the same as before. The ids must
    // not move with a later serial, as the device, source and flow ids are derived from the
    // node's.
    EXPECT_FALSE(model.node.Initialize(state(other)));
    EXPECT_EQ(model.node.GetId(), "123456");
    EXPECT_EQ(model.node.GetNMOSId(), kNodeId);
    EXPECT_EQ(model.node.GetLabel(), "Studio 1");
}

TEST_F(Node, HrefFollowsPortAndAddressOfFullStates) {
    device_state s;
    model.apply(state(s));
    EXPECT_EQ(model.node.GetHref(), "http://192.168.1.10:1936");

    const std::string version = model.node.GetVersion();
    device_state moved = s;
    // A port change passes through two steps. Initialize stores 3210 and reports the change, then
    // Update finds that the href built from the stored port differs, replaces it and renews the
    // version. Calling just one of them leaves the href behind.
    moved.api_port = 3210;
    EXPECT_TRUE(model.node.Initialize(state(moved)));  // the port changed
    EXPECT_TRUE(model.node.Update(state(moved)));      // so did the href
    EXPECT_EQ(model.node.GetHref(), "http://192.168.1.10:3210");
    EXPECT_NE(model.node.GetVersion(), version);

    // A null port reads 0.
    std::string text = s.json();
    // The 11 is the length of "port":1936 with its quotes. If the state were written differently,
    // for instance with a space after the colon, find would return npos and replace would throw,
    // so the test could not pass by leaving the port as it was.
    text.replace(text.find("\"port\":1936"), 11, "\"port\":null");
    model.node.Initialize(state(text));
    model.node.Update(state(text));
    EXPECT_EQ(model.node.GetHref(), "http://192.168.1.10:0");
    EXPECT_EQ(model.node.GetNMOSPort(), 0);
}

TEST_F(Node, IdenticalStateChangesNothing) {
    device_state s;
    model.apply(state(s));
    // The flag serves as a probe: a real change clears it, so finding it still set at the end
    // shows that the node was left alone.
    model.node.SetRegistered(true);
    const std::string version = model.node.GetVersion();
    EXPECT_FALSE(model.node.Initialize(state(s)));
    EXPECT_FALSE(model.node.Update(state(s)));
    EXPECT_EQ(model.node.GetVersion(), version);
    EXPECT_TRUE(model.node.GetRegistered());
}

TEST_F(Node, HostnameChangeSetsDescriptionAndRenewsOnce) {
    device_state s;
    model.apply(state(s));
    model.node.SetRegistered(true);
    device_state renamed = s;
    renamed.hostname = "tovren-2";
    EXPECT_TRUE(model.node.Update(state(renamed)));
    // A change drops the registered flag along with renewing the version.
    EXPECT_FALSE(model.node.GetRegistered());
    // Read after the first update, so the repeat of the same state is measured against the renewed
    // version and must not renew it again.
    const std::string version = model.node.GetVersion();
    EXPECT_FALSE(model.node.Update(state(renamed)));
    EXPECT_EQ(model.node.GetVersion(), version);
    EXPECT_EQ(model.node.GetHostname(), "tovren-2");
    // No separate description was sent; it follows the host name.
    EXPECT_EQ(model.node.GetDescription(), "tovren-2");
}

TEST_F(Node, PartialPublications) {
    device_state s;
    // Starts locked, so that the first row has a lock to lose.
    s.lock_status = 3;
    model.apply(state(s));
    // The rows share one model and build on each other, so their order matters. The second finds
    // the lock already lost and changes the GMID alone, the third restores the lock, and the
    // fourth repeats what is now stored and so reports no change.
    struct row {
        std::string path, value;
        bool changed, locked;
        std::string gmid;
    } rows[] = {
        // Lock lost, GMID kept.
        {"$.network.PTP.Status", R"({"GMID":"00-00-5E-EF-10-12-34-56","LockStatus":2})", true, false,
         "00-00-5E-EF-10-12-34-56"},
        // Without "LockStatus" the lock stays; the GMID still applies.
        {"$.network.PTP.Status", R"({"GMID":"11-22-33-44-55-66-77-88"})", true, false, "11-22-33-44-55-66-77-88"},
        {"$.network.PTP.Status.LockStatus", "3", true, true, "11-22-33-44-55-66-77-88"},
        {"$.network", R"({"PTP":{"Status":{"GMID":"11-22-33-44-55-66-77-88","LockStatus":3}}})", false, true,
         "11-22-33-44-55-66-77-88"},
        // Host name, address and port change only through full states.
        {"$.network.hostname", R"("elsewhere")", false, true, "11-22-33-44-55-66-77-88"},
        {"$.ios", "[]", false, true, "11-22-33-44-55-66-77-88"},
    };
    for (const auto& r : rows) {
        rapidjson::PoolDocument v(0x7e32);
        v.Parse(r.value);
        EXPECT_EQ(model.node.Update(r.path, v), r.changed) << r.path << " " << r.value;
        EXPECT_EQ(model.node.GetPTPLocked(), r.locked) << r.path << " " << r.value;
        // The getter returns the GMID in the case it was published in; lower case appears when the
        // document is written.
        EXPECT_EQ(model.node.GetPTPGMID(), r.gmid) << r.path << " " << r.value;
    }
    // The row that published "elsewhere" must have left no trace.
    EXPECT_EQ(model.node.GetHostname(), "tovren-1");
}

TEST_F(Node, InitializeResultTable) {
    device_state s;
    EXPECT_TRUE(model.node.Initialize(state(s)));  // identity taken (and port)
    EXPECT_FALSE(model.node.Initialize(state(s)));
    // Neither part of this state has an effect: the identity is already taken, and without "NMOS"
    // the stored port stays.
    EXPECT_FALSE(model.node.Initialize(state(R"({"identity":{"serial":"1","name":"x"}})")));
    // No identity is needed for the port to be taken, and the move from 1936 to 80 alone makes the
    // result true.
    EXPECT_TRUE(model.node.Initialize(state(R"({"NMOS":{"api":{"port":80}}})")));
    EXPECT_EQ(model.node.GetNMOSPort(), 80);
    // The href follows only at the next full state with "network".
    EXPECT_FALSE(model.node.Update(state(R"({"ios":[]})")));
    // Still empty, because Initialize stores the port without building an href and this Update
    // brought no "network".
    EXPECT_EQ(model.node.GetHref(), "");
    // This state carries port 1936, yet the href below ends in 80: Update does not read the port,
    // it uses the one Initialize stored last.
    EXPECT_TRUE(model.node.Update(state(s)));
    EXPECT_EQ(model.node.GetHref(), "http://192.168.1.10:80");
}

// Strings refused by an allocator in prohibited mode come out empty; every member is still
// written, in order.
TEST_F(Node, DocumentsUnderProhibitedAllocator) {
    device_state s;
    model.apply(state(s));
    rapidjson::PoolDocument doc(0x7e34);
    // Set after the state was applied, so the node already holds its complete fields. What comes
    // out empty is the text copied into this document.
    doc.GetAllocator().m_bAllocationProhibited = true;
    model.node.Get(doc, doc.GetAllocator());
    doc.GetAllocator().m_bAllocationProhibited = false;
    const std::string text = rapidjson::ConstValueRef(doc).ToString();
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"description", "id", "version", "label", "tags", "href",
                                                            "hostname", "caps", "services", "api", "clocks",
                                                            "interfaces"}));
    EXPECT_NE(text.find("\"id\":\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"gmid\":\"\""), std::string::npos) << text;
}

TEST_F(Node, MissingMembersKeepFields) {
    device_state s;
    model.apply(state(s));
    // No "hostname", no "interfaces": both kept (reported by the access), no change.
    EXPECT_FALSE(model.node.Update(state(R"({"network":{}})")));
    EXPECT_EQ(model.node.GetHostname(), "tovren-1");
    EXPECT_EQ(model.node.GetAddress(), "192.168.1.10");
    // An empty interface list is treated like a missing one: it does not erase the address.
    EXPECT_FALSE(model.node.Update(state(R"({"network":{"hostname":"tovren-1","interfaces":[]}})")));
    EXPECT_EQ(model.node.GetAddress(), "192.168.1.10");
}

TEST_F(Node, DeviceResource) {
    device_state s;
    model.apply(state(s));
    // The same object is followed through the whole test; later states update it in place.
    auto& dev = model.device();
    EXPECT_EQ(dev.GetNMOSId(), kDeviceId);
    // The node works out the device's id by itself, and the two must agree.
    EXPECT_EQ(model.node.GetDeviceId(), kDeviceId);
    EXPECT_EQ(dev.GetLabel(), "Studio 1");
    EXPECT_EQ(dev.GetDescription(), "Velmora Zefran Device");
    const std::string text = document_of(dev);
    EXPECT_EQ(member_names(text), (std::vector<std::string>{"description", "id", "version", "label", "tags", "type",
                                                            "node_id", "controls", "senders", "receivers"}));
    // The two controls use different ports: the web page is on the node's own port 8080, the
    // connection API on the port from the state.
    const std::string tail = std::string("\"type\":\"urn:x-nmos:device:generic\",\"node_id\":\"") + kNodeId +
                             "\",\"controls\":[{\"href\":\"http://192.168.1.10:8080/advanced/index.html\","
                             "\"type\":\"urn:x-manufacturer:control:generic\"},"
                             "{\"href\":\"http://192.168.1.10:1936/x-nmos/connection/v1.0\","
                             "\"type\":\"urn:x-nmos:control:sr-ctrl/v1.0\"}],\"senders\":[],\"receivers\":[]}";
    // Compared from the end, since the version near the front varies. Were the text shorter than
    // the tail, the unsigned difference would wrap and substr would throw, which fails the test as
    // well.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // Same state: nothing; a new name renews the version once.
    dev.SetRegistered(true);
    // Update returns the devices that changed: none for a repeated state, one after the rename.
    EXPECT_TRUE(model.devices.Update(state(s)).empty());
    device_state renamed = s;
    renamed.name = "Room 2";
    EXPECT_EQ(model.devices.Update(state(renamed)).size(), 1u);
    EXPECT_FALSE(dev.GetRegistered());
    EXPECT_TRUE(model.devices.Update(state(renamed)).empty());
    EXPECT_EQ(dev.GetLabel(), "Room 2");

    // Hrefs are rebuilt at every read; the device's version does not move for it.
    const std::string version = dev.GetVersion();
    // Copied from the renamed state, not from the first one. Going back to "Studio 1" would be a
    // change of label and would renew the version that is compared below.
    device_state moved = renamed;
    moved.api_port = 4000;
    model.apply(state(moved));
    EXPECT_NE(document_of(dev).find("http://192.168.1.10:4000/x-nmos/connection/v1.0"), std::string::npos);
    EXPECT_EQ(dev.GetVersion(), version);

    rapidjson::PoolDocument t(0x7e33);
    dev.GetType(t, t.GetAllocator());
    EXPECT_EQ(rapidjson::ConstValueRef(t).ToString(), "{\"type\":\"device\"}");
}

TEST_F(Node, DeviceWithoutIdentityKeepsDefaultLabel) {
    // Gives the node its serial, from which the device id follows, but no Update, so the device is
    // created by hand.
    model.node.Initialize(state(R"({"identity":{"serial":"123456","name":"x"}})"));
    model.devices.CreateItem("Device");
    // The first update of a new device reports it even though the state says nothing about its
    // name.
    EXPECT_EQ(model.devices.Update(state(R"({"network":{}})")).size(), 1u);
    // The name "x" given to the node does not reach the device, which reads its label from the
    // states passed to its own update.
    EXPECT_EQ(model.device().GetLabel(), "Zefran Device");
    EXPECT_EQ(model.device().GetNMOSId(), kDeviceId);
}

}  // namespace
