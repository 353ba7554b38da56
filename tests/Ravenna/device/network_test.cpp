// The device layer's network over the test device and real servers on loopback addresses:
// the document and its publish and save copies, the "$.network" configuration cases, the
// three outcomes of a PTP poll and the PTP settings.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/value_checks.h"
#include <unistd.h>

#include "Ravenna/device/device_network_base.h"
#include "Ravenna/device/support/rv_test_device.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "tools/resolver.h"

namespace {

using strings = std::vector<std::string>;
using tools::resolver::manager;
using tools::resolver::singleton_item;

// A network whose 2022-7 mode and interface hook the test sees.
class net_2022_7 : public device::device_network_base {
public:
    bool is_ST2022_7_available() const override { return available; }
    bool get_ST2022_7_mode() const override { return mode; }
    void set_ST2022_7_mode(bool on) override { mode = on; }
    // Counts the calls, so a test can tell an address change that reached the hook from one that
    // was refused before it.
    void InterfaceConfigChanged() override { ++interface_changes; }
    bool available = false;
    bool mode = false;
    int interface_changes = 0;
};

// Grandmaster ids are from the documentation range (00-00-5E-10-...).
std::string json(const device::Value& v) { return rapidjson::ConstValueRef(v).ToString(); }

strings channels_of(const std::vector<test::publication>& published) {
    strings out;
    for (auto& p : published) out.push_back(p.channel);
    return out;
}

// Each element is "channel path" (the document's own "path").
strings what_of(const std::vector<test::publication>& published) {
    strings out;
    for (auto& p : published) {
        device::Document d(-1);
        d.Parse(p.text);
        // A text that is no JSON object, or has no "path", gives "?" and so fails the comparison
        // instead of reading a missing member.
        out.push_back(p.channel + " " + (d.IsObject() && d.HasMember("path") ? d["path"].GetString() : "?"));
    }
    return out;
}

// Servers on loopback addresses, one per port: 127.0.0.1 is lo's own address (ifname "lo",
// netmask 255.0.0.0); the others are held by no interface.
struct Net : testing::Test {
    void start(std::vector<std::string> addresses = {"127.0.0.1", "127.0.1.23"}) {
        // The thread can start before there is anything to do, because the work object keeps run()
        // from returning on an empty loop.
        runner = std::thread([this] { loop->run(); });
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        unsigned slot = 0;
        for (auto& a : addresses) {
            auto s = std::make_shared<httprtsp::server>(a, "0", std::make_shared<httprtsp::request_handler>(), loop,
                                                        slot);
            // The slot passed to the server and the one it is registered under are the same
            // number; it becomes the port index that the tests use in "interfaces[n]".
            manager::set_item<httprtsp::server>(new singleton_item<httprtsp::server>(s), slot++);
            servers.push_back(s);
        }
        net = std::make_shared<net_2022_7>();
        dev = std::make_shared<test::rv_device>(std::make_shared<test::recording_handler>(), net, loop);
        dev->set_nmos(false);
        // The device's PTP answers are set before init, which reads them into the document. Tests
        // that need other answers from the beginning change them between start and init.
        dev->PTP_config = {3, 46};
        dev->PTP_master.ui8Prio1 = 128;
        dev->PTP_master.ui8Prio2 = 127;
        dev->PTP_master.ui8Class = 248;
        dev->PTP_master.ui8Accuracy = 0xFE;
        // The id's lowest byte is written first: 0x01000000105E0000 gives the bytes 00 00 5E 10 00
        // 00 00 01, hence the text "00-00-5E-10-00-00-00-01". The top byte is therefore the last
        // pair, which tells the ids of these tests apart.
        dev->PTP_master.ui64GMID = 0x01000000105E0000ull;
        dev->PTP_master.i8DelayMechanism = 1;
        dev->PTP_master.i8Announce = -2;
        dev->PTP_master.i8Sync = -3;
        dev->PTP_status.ui64GMID = 0x02000000105E0000ull;
        dev->PTP_status.i32LockStatus = 2;
        // The document shows Jitter 0 after init in spite of this value; -17 appears only once a
        // poll has rewritten the status.
        dev->PTP_status.i32Jitter = -17;
        dev->PTP_status.i32State[0] = 8;
        dev->PTP_status.i32State[1] = -1;
        dev->PTP_status.ui64PortGMID[0] = 0x02000000105E0000ull;
        dev->PTP_status.ui64PortGMID[1] = 0x03000000105E0000ull;
    }
    void init() {
        dev->init_data();
        // Drops what init itself published, so that each test sees only the publications of its
        // own steps.
        dev->recorder()->take();
    }
    void TearDown() override {
        // A test may have let go of the device itself, as the one about a device gone does; the
        // rest of the tear-down still has to run.
        if (dev) {
            dev->destroy_stop();
            dev->destroy_data();
        }
        dev.reset();
        net.reset();
        for (auto& s : servers) s->stop();
        // stop() makes run() return although the work object is still held. The thread must be
        // joined before the registry entries go and before the fixture's std::thread is destroyed,
        // since destroying a joinable thread ends the program.
        loop->stop();
        if (runner.joinable()) runner.join();
        manager::remove_item<boost::asio::io_service>();
        manager::remove_item<httprtsp::server>();
    }
    // configure as the device does it, with a message built from its JSON text.
    void configure(const std::string& message_text) {
        device::Document m(-1);
        m.Parse(message_text);
        // Guards against a slip in the test's own JSON, which would otherwise look like a refusal
        // by the device. What the device throws passes through to the caller, where EXPECT_THROW
        // expects it.
        ASSERT_TRUE(m.IsObject()) << message_text;
        dev->configure(m);
    }
    std::string copy(bool for_save) const {
        device::Document d(-1);
        net->store_network_state(d, d.GetAllocator(), for_save);
        return json(d);
    }
    std::string member(const char* path) const {
        device::Document d(-1);
        net->store_network_state(d, d.GetAllocator(), false);
        // The path is given without its "$" and begins with a dot, as in ".PTP.Domain". The result
        // is JSON text, so a string comes with its quotes, and "missing" without quotes can't be
        // confused with a string value.
        const device::Value* v = rapidjson::getSubValue2("$", d, std::string("$") + path);
        return v ? json(*v) : "missing";
    }
    std::vector<test::publication> take() { return dev->recorder()->take(); }

    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<boost::asio::io_service>();
    // Refers to the loop, so it is declared after it: members are built in this order and
    // destroyed in reverse, and the work is gone before the loop is.
    std::unique_ptr<boost::asio::io_service::work> work{new boost::asio::io_service::work(*loop)};
    std::thread runner;
    std::vector<std::shared_ptr<httprtsp::server>> servers;
    std::shared_ptr<net_2022_7> net;
    std::shared_ptr<test::rv_device> dev;
};

// Bytes taken from the network document's pool (its state is the document itself).
std::size_t pool_size(const device::device_network_base& net) {
    // The cast is needed only because GetAllocator() is not const; Size() changes nothing.
    // RapidJSON's pool doesn't give back the space of a replaced string, so a text that is newly
    // allocated instead of rewritten shows as growth.
    return const_cast<device::Document&>(static_cast<const device::Document&>(net.state())).GetAllocator().Size();
}

std::string machine_hostname() {
    char name[256] = {0};
    // The buffer starts as zeros and its last byte is held back, so the name is terminated even if
    // gethostname had to cut it.
    gethostname(name, sizeof name - 1);
    std::string h = name;
    auto at = h.rfind(".local");
    // Mirrors the rule for the document's host name, so the expected text holds on any machine:
    // all from the last ".local" on goes, and a name without it stays whole.
    if (at != std::string::npos) h.erase(at);
    return h;
}

// --- the document and its copies -----------------------------------------------------

TEST_F(Net, DocumentAfterInitHoldsEveryPortAndThePTPRecords) {
    start();
    init();
    // The second address is held by no interface, so its name and netmask are empty while it still
    // counts as a port with a link. Accuracy 254 is the 0xFE of the set-up. The whole text is
    // compared, so a changed member order fails too.
    const std::string expected =
        "{\"hostname\":\"" + machine_hostname() +
        "\",\"interfaces\":["
        "{\"link\":true,\"config\":1,\"address\":\"127.0.0.1\",\"ifname\":\"lo\",\"netmask\":\"255.0.0.0\","
        "\"gateway\":\"\"},"
        "{\"link\":true,\"config\":1,\"address\":\"127.0.1.23\",\"ifname\":\"\",\"netmask\":\"\",\"gateway\":\"\"}],"
        "\"qos\":{\"dscp\":34},"
        "\"PTP\":{\"Domain\":3,\"DSCP\":46,"
        "\"Master\":{\"Manual\":false,\"Accuracy\":254,\"Class\":248,\"Prio1\":128,\"Prio2\":127,"
        "\"GMID\":\"00-00-5E-10-00-00-00-01\",\"SlaveOnly\":false,\"DelayMechanism\":1,\"Announce\":-2,\"Sync\":-3},"
        "\"Status\":{\"GMID\":\"00-00-5E-10-00-00-00-02\",\"LockStatus\":2,\"Jitter\":0,\"Interfaces\":["
        "{\"State\":8,\"GMID\":\"00-00-5E-10-00-00-00-02\"},{\"State\":-1,\"GMID\":\"00-00-5E-10-00-00-00-03\"}]}}}";
    EXPECT_EQ(copy(false), expected);
    // Through the device's whole state too, under "network".
    device::Document state(-1);
    // A new document is null; members can only be added once it is an object.
    state.SetObject();
    dev->store_state(state, state.GetAllocator());
    ASSERT_TRUE(state.HasMember("network"));
    EXPECT_EQ(json(state["network"]), expected);

    EXPECT_EQ(net->port_count(), 2u);
    EXPECT_EQ(net->if_name(0), "lo");
    EXPECT_EQ(net->if_name(1), "");
    // An index past the last port gives an empty text, just as a port without an interface does;
    // it doesn't throw.
    EXPECT_EQ(net->if_name(7), "");
    // The loopback interface has a hardware address of six zero bytes, which differs from the
    // empty text of a port without an interface.
    EXPECT_EQ(net->if_physical_address(0), "00-00-00-00-00-00");
    EXPECT_EQ(net->if_physical_address(1), "");
    EXPECT_EQ(net->if_physical_address(7), "");
    EXPECT_EQ(net->if_domain(0), "");
    EXPECT_EQ(net->if_address(1), "127.0.1.23");
    EXPECT_EQ(net->if_netmask(0), "255.0.0.0");
    EXPECT_EQ(net->stream_qos(), 34u);
    EXPECT_EQ(net->PTP_domain(), 3u);
    // This is the grandmaster of the status record (0x02...), not the id in the master settings
    // (0x01...).
    EXPECT_EQ(net->PTP_GMID(), 0x02000000105E0000ull);
    EXPECT_EQ(net->PTP_clock_domain(), "PTPv2 3");
}

TEST_F(Net, SaveCopyDropsHostInterfacesMasterGMIDAndStatus) {
    start();
    init();
    // This text can be sent back as the value of "$.network", which the restore test does; a host
    // name in it would be taken as a change of the host name.
    EXPECT_EQ(copy(true),
              "{\"qos\":{\"dscp\":34},\"PTP\":{\"Domain\":3,\"DSCP\":46,"
              "\"Master\":{\"Manual\":false,\"Accuracy\":254,\"Class\":248,\"Prio1\":128,\"Prio2\":127,"
              "\"SlaveOnly\":false,\"DelayMechanism\":1,\"Announce\":-2,\"Sync\":-3}}}");
}

TEST_F(Net, HooksThatDoNotAnswerLeaveTheirGroupsOut) {
    start({"127.0.0.1"});
    // Set between start and init, so that the document is first built without these answers.
    dev->PTP_answers = {{false, false, true, true, true}};  // no status, no master
    init();
    EXPECT_EQ(member(".PTP"), "{\"Domain\":3,\"DSCP\":46}");
    // Without a status there is no grandmaster, and the id reads as 0.
    EXPECT_EQ(net->PTP_GMID(), 0u);
    // A device answering later gets the groups built in the shape of the start.
    dev->PTP_answers = {{true, true, true, true, true}};
    // The first poll that gets answers has to add whole groups, not just update values: with one
    // port the status gets one interface entry, and here the jitter is the device's -17 at once.
    net->check_PTP(false);
    EXPECT_EQ(member(".PTP.Status.Interfaces"), "[{\"State\":8,\"GMID\":\"00-00-5E-10-00-00-00-02\"}]");
    EXPECT_EQ(member(".PTP.Status.Jitter"), "-17");
    EXPECT_EQ(member(".PTP.Master.GMID"), "\"00-00-5E-10-00-00-00-01\"");
}

TEST_F(Net, LinkLocalAddressIsPublishedAsConfig2WhileTheDocumentKeepsItsValue) {
    start({"127.0.0.1"});
    init();
    configure(R"({"path":"$.network.interfaces[0]","value":{"address":"169.254.10.20"}})");
    // The 2 exists only in the copy: 169.254.x.x is the link-local range, and a stored config of 1
    // is shown as 2 for it. The stored value stays 1, as the next check on the state proves.
    EXPECT_EQ(member(".interfaces[0].config"), "2");
    EXPECT_EQ(json(net->state()["interfaces"][0]["config"]), "1");
    // Only a stored 1 is turned into 2: with the same link-local address a stored 0 is shown as 0.
    configure(R"({"path":"$.network.interfaces[0].config","value":0})");
    EXPECT_EQ(member(".interfaces[0].config"), "0");
    configure(R"({"path":"$.network.interfaces[0]","value":{"config":1,"address":"169.255.0.1"}})");
    EXPECT_EQ(member(".interfaces[0].config"), "1");
}

TEST_F(Net, ThreePortsShowTheThirdWithStateZeroAndTheZeroGrandmaster) {
    start({"127.0.0.1", "127.0.1.23", "127.0.1.24"});
    init();
    // The set-up fills the status record for ports 0 and 1 only; a further port still gets an
    // entry, with neutral values.
    EXPECT_EQ(member(".PTP.Status.Interfaces[2]"), "{\"State\":0,\"GMID\":\"00-00-00-00-00-00-00-00\"}");
    // A changed jitter makes the poll rewrite the status, so the third entry is checked after an
    // update and not only after the first build.
    dev->PTP_status.i32Jitter = 5;
    net->check_PTP(false);
    EXPECT_EQ(member(".PTP.Status.Interfaces[2]"), "{\"State\":0,\"GMID\":\"00-00-00-00-00-00-00-00\"}");
    EXPECT_EQ(member(".interfaces[2].address"), "\"127.0.1.24\"");
}

TEST_F(Net, InitRefusesAMissingDevice) {
    start({"127.0.0.1"});
    // An empty weak pointer and one whose device has died must both be refused; the second is
    // tried below, with the message checked as well.
    EXPECT_THROW(net->init(std::weak_ptr<device::device>()), std::runtime_error);
    std::weak_ptr<device::device> expired;
    { expired = std::make_shared<test::rv_device>(); }
    try {
        net->init(expired);
        FAIL() << "accepted an expired device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device not found in tools::resolver!");
    }
}

TEST_F(Net, PhysicalAddressTextIsLowerCaseHexPairs) {
    // The bytes mix small, letter and full values to show the leading zero and the lower case;
    // grandmaster ids, in contrast, are written in upper case. A length of 1 must give no dash at
    // the end.
    const unsigned char mac[6] = {0x00, 0x1d, 0xC1, 0x0a, 0x0b, 0xff};
    EXPECT_EQ(device::device_network_base::make_physical_address(mac, 6), "00-1d-c1-0a-0b-ff");
    EXPECT_EQ(device::device_network_base::make_physical_address(mac, 1), "00");
}

// --- configuration -------------------------------------------------------------------

// An address message for port 0: whether it is taken (and echoed), or refused with
// nothing changed or published.
TEST_F(Net, InterfaceAddressIsReadStrictlyAndRangeChecked) {
    start({"127.0.0.1"});
    init();
    struct Case {
        const char* address;
        bool taken;
    };
    const Case cases[] = {
        {"10.1.2.3", true},         {"223.255.255.255", true}, {"1.0.0.0", true},
        {"224.0.0.1", false},       {"0.255.255.255", false},  {"255.255.255.255", false},
        {"300.1.1.1", false},  // the lenient reader wrapped this to 44.1.1.1
        {"1.2.3", false},           {"1.2.3.4.5", false},      {"1.2.3.4x", false},
        {" 1.2.3.4", false},        {"01.2.3.4", true},        {"1.2.3.0256", false},
        {"", false},
    };
    std::string current = "127.0.0.1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Reset for each case, so the counts below are for one message only.
        net->interface_changes = 0;
        const std::string message =
            std::string(R"({"path":"$.network.interfaces[0].address","value":")") + c.address + "\"}";
        if (!c.taken) {
            EXPECT_THROW(configure(message), device::refused);
            EXPECT_EQ(net->interface_changes, 0);
            EXPECT_TRUE(take().empty());
            // current holds the last address taken, so a refused message must leave that one and
            // not merely the address of the start.
            EXPECT_EQ(net->if_address(0), current);
            continue;
        }
        configure(message);
        const auto published = take();
        EXPECT_EQ(net->interface_changes, current != c.address ? 1 : 0);
        current = c.address;
        EXPECT_EQ(channels_of(published), strings{"/ravenna/settings"});
        EXPECT_EQ(net->if_address(0), current);
        // The echo is the message itself, not sent back to its sender.
        ASSERT_FALSE(published.empty());
        // An echo goes to the others because the sender already knows the value; what a poll
        // publishes goes to the sender too.
        EXPECT_FALSE(published.back().to_sender);
        EXPECT_EQ(published.back().text, message);
    }
    // Not a text at all.
    EXPECT_THROW(configure(R"({"path":"$.network.interfaces[0].address","value":167772161})"), device::refused);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(net->if_address(0), current);
}

TEST_F(Net, NetmaskMustBeContiguousAndNonZeroOrTheWholeMessageIsRefused) {
    start({"127.0.0.1"});
    init();
    struct Case {
        const char* netmask;
        bool taken;
    };
    const Case cases[] = {{"255.255.255.0", true}, {"255.255.255.255", true}, {"128.0.0.0", true},
                          {"0.0.0.0", false},      {"255.0.255.0", false},    {"255.255.255.1", false},
                          {"256.0.0.0", false}};
    std::string current = "255.0.0.0", gateway = net->if_gateway(0);
    int n = 0, config = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.netmask);
        // The case number goes into both the config and the gateway, so each message carries new
        // values and a partly applied one would show. The first three cases are taken; through the
        // other four, numbers 4 to 7, config must stay 3 and the gateway 10.0.0.3.
        const std::string next_gateway = "10.0.0." + std::to_string(++n);
        const std::string message = std::string(R"({"path":"$.network.interfaces[0]","value":{"config":)") +
                                    std::to_string(n) + R"(,"netmask":")" + c.netmask + R"(","gateway":")" +
                                    next_gateway + "\"}}";
        if (c.taken) {
            configure(message);
            current = c.netmask;
            gateway = next_gateway;
            config = n;
        } else {
            EXPECT_THROW(configure(message), device::refused);
        }
        EXPECT_EQ(net->if_netmask(0), current);
        EXPECT_EQ(net->if_gateway(0), gateway);
        EXPECT_EQ(json(net->state()["interfaces"][0]["config"]), std::to_string(config));
        EXPECT_EQ(what_of(take()).size(), c.taken ? 1u : 0u);
    }
    // A refused netmask keeps a valid address of the same message out too.
    EXPECT_THROW(configure(R"({"path":"$.network.interfaces[0]","value":{"address":"10.9.9.9","netmask":"255.0.255.0"}})"),
                 device::refused);
    EXPECT_EQ(net->if_address(0), "127.0.0.1");
}

// Past their capacity texts are refused, not cut; what fits is rewritten in place.
TEST_F(Net, AddressesAndHostNamesPastTheirCapacityAreRefused) {
    start({"127.0.0.1"});
    init();
    // Taken after init, when the texts already have their room in the pool; the last check of the
    // test compares with it.
    const std::size_t before = pool_size(*net);
    const std::string gateway = net->if_gateway(0);
    // 19 characters, while a dotted IPv4 address needs at most 15.
    EXPECT_THROW(configure(R"({"path":"$.network.interfaces[0].gateway","value":"0123456789abcdefXYZ"})"),
                 device::refused);
    EXPECT_EQ(net->if_gateway(0), gateway);
    const std::string host = net->hostname();
    // 65 characters is one more than the longest name accepted below. The other two hold control
    // characters (1 and 127); the doubled backslash leaves the escape to the JSON parser, so the
    // message itself is well formed and only the decoded name is at fault.
    for (const std::string& bad : {std::string(65, 'h'), std::string("a\\u0001b"), std::string("a\\u007f")}) {
        EXPECT_THROW(configure(R"({"path":"$.network.hostname","value":")" + bad + "\"}"), device::refused) << bad;
        EXPECT_EQ(net->hostname(), host);
    }
    // The longest name comes first and a single letter after it: the short one must leave no rest
    // of the long one behind, and neither may take new room from the pool.
    configure(R"({"path":"$.network.hostname","value":")" + std::string(64, 'h') + "\"}");
    EXPECT_EQ(net->hostname(), std::string(64, 'h'));
    configure(R"({"path":"$.network.hostname","value":"x"})");
    EXPECT_EQ(net->hostname(), "x");
    EXPECT_EQ(pool_size(*net), before);
}

TEST_F(Net, OutOfRangePortChangesAndPublishesNothing) {
    start({"127.0.0.1"});
    init();
    const std::string before = copy(false);
    EXPECT_THROW(
        configure(R"({"path":"$.network.interfaces[5]","value":{"address":"10.1.1.1","gateway":"10.1.1.254"}})"),
        device::refused);
    // With a single port, index 1 is the first one past the end; index 5 above is well past it.
    EXPECT_THROW(configure(R"({"path":"$.network.interfaces[1].address","value":"10.1.1.1"})"), device::refused);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(copy(false), before);
    // An index beyond 32 bits is an error of the message, nothing applied or echoed.
    device::Document m(-1);
    // 99999999999 is above 4294967295, the largest 32-bit number, so it must not wrap round to
    // some valid port. The kind of error is left open here, unlike the refusals above. The message
    // goes straight to the network, without the device between.
    m.Parse(R"({"path":"$.network.interfaces[99999999999].address","value":"10.1.1.1"})");
    EXPECT_ANY_THROW(net->configure(m));
    EXPECT_TRUE(take().empty());
}

TEST_F(Net, HostnameWinsOverInterfacesAndIsNotEchoed) {
    start({"127.0.0.1"});
    init();
    // A message with a host name is handled as that alone: the interfaces beside it are neither
    // applied nor refused.
    configure(R"({"path":"$.network","value":{"hostname":"studio2","interfaces":[{"address":"10.1.1.1"}]}})");
    EXPECT_EQ(net->hostname(), "studio2");
    EXPECT_EQ(net->if_address(0), "127.0.0.1");
    EXPECT_TRUE(take().empty());
    // Without a host name, a path holding no interface index still never reaches them.
    configure(R"({"path":"$.network","value":{"interfaces":[{"address":"10.1.1.1"}]}})");
    EXPECT_EQ(net->if_address(0), "127.0.0.1");
    EXPECT_TRUE(take().empty());
    // The index is searched for anywhere in the path.
    configure(R"({"path":"$.network.interfaces[0]","value":{"address":"10.1.1.1"}})");
    EXPECT_EQ(net->if_address(0), "10.1.1.1");
}

TEST_F(Net, DuplicateAddressIsRefusedOnlyIn2022_7Mode) {
    start();
    init();
    const std::string echo = R"({"path":"$.network.interfaces[1].address","value":"127.0.0.1"})";
    net->mode = true;
    // In this mode both ports must differ, and port 0 already has 127.0.0.1. The duplicate doesn't
    // throw: the stored address stays, and a publication with path "$" goes out ahead of the usual
    // echo.
    configure(echo);
    EXPECT_EQ(net->if_address(1), "127.0.1.23");
    EXPECT_EQ(what_of(take()), (strings{"/ravenna/settings $", "/ravenna/settings $.network.interfaces[1].address"}));
    net->mode = false;
    // The very same message is taken once the mode is off, so it is the mode alone that kept it
    // out.
    configure(echo);
    EXPECT_EQ(net->if_address(1), "127.0.0.1");
    // The mode message itself: a bool, echoed; anything else refused.
    EXPECT_THROW(configure(R"({"path":"$.network.ST2022_7_mode","value":1})"), device::refused);
    EXPECT_FALSE(net->mode);
    configure(R"({"path":"$.network.ST2022_7_mode","value":true})");
    EXPECT_TRUE(net->mode);
    // Discards what switching on published, so the check below sees only the message that switches
    // off.
    take();
    configure(R"({"path":"$.network.ST2022_7_mode","value":false})");
    EXPECT_FALSE(net->mode);
    EXPECT_EQ(what_of(take()), strings{"/ravenna/settings $.network.ST2022_7_mode"});
    // Shown in the published copy only when the network offers it; never saved.
    EXPECT_EQ(member(".ST2022_7_mode"), "missing");
    // Both flags are needed here: available decides whether the member is there at all, mode gives
    // its value. The saved copy leaves it out even now.
    net->available = true;
    net->mode = true;
    EXPECT_EQ(member(".ST2022_7_mode"), "true");
    EXPECT_EQ(copy(true).find("ST2022_7_mode"), std::string::npos);
}

TEST_F(Net, DscpChangeRestartsTheSourcesAndIsEchoed) {
    start({"127.0.0.1"});
    init();
    auto source = dev->add_source(1);
    // 34 is the value the document starts with. Sending it again must neither restart a stream nor
    // publish an echo.
    configure(R"({"path":"$.network.qos.dscp","value":34})");
    EXPECT_TRUE(source->restarts.empty());
    EXPECT_TRUE(take().empty());
    // The setting can also come inside its parent object. The value differs from 34, so the source
    // is restarted exactly once and the message is echoed as it was sent.
    configure(R"({"path":"$.network.qos","value":{"dscp":46}})");
    EXPECT_EQ(source->restarts, std::vector<bool>{true});
    EXPECT_EQ(net->stream_qos(), 46u);
    const auto published = take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].text, R"({"path":"$.network.qos","value":{"dscp":46}})");
    // Below the setting's path there is none; past its range neither.
    EXPECT_THROW(configure(R"({"path":"$.network.qos.dscp.x","value":10})"), device::refused);
    // DSCP is a six-bit field, so 63 is the largest value and 64 the first one refused.
    EXPECT_THROW(configure(R"({"path":"$.network.qos.dscp","value":64})"), device::refused);
    EXPECT_EQ(net->stream_qos(), 46u);
}

// --- PTP -----------------------------------------------------------------------------

struct Poll {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(test::rv_device&);
    // Whether sources and sinks are to be told. That follows the domain, the DSCP and the
    // grandmaster; jitter, master settings and port states are published without it.
    bool PTP_changed;
    strings published;
};

TEST_F(Net, PollOutcomes) {
    // The order matters: a change stays on the device, and the next poll compares with what the
    // last one left. "nothing" comes first to show that the state read at init causes no
    // publication. When configuration and status change together, the single publication of
    // "$.network.PTP" covers both, so no separate status follows.
    const Poll polls[] = {
        {"nothing", [](test::rv_device&) {}, false, {}},
        {"jitter only", [](test::rv_device& d) { d.PTP_status.i32Jitter = 99; }, false,
         {"/ravenna/status $.network.PTP.Status"}},
        {"grandmaster", [](test::rv_device& d) { d.PTP_status.ui64GMID = 0x04000000105E0000ull; }, true,
         {"/ravenna/status $.network.PTP.Status"}},
        {"domain", [](test::rv_device& d) { d.PTP_config.ui8Domain = 7; }, true,
         {"/ravenna/settings $.network.PTP"}},
        {"DSCP", [](test::rv_device& d) { d.PTP_config.ui8DSCP = 48; }, true, {"/ravenna/settings $.network.PTP"}},
        {"domain and lock status",
         [](test::rv_device& d) {
             d.PTP_config.ui8Domain = 9;
             d.PTP_status.i32LockStatus = 3;
         },
         true, {"/ravenna/settings $.network.PTP"}},
        {"master", [](test::rv_device& d) { d.PTP_master.ui8Prio1 = 1; }, false, {"/ravenna/settings $.network.PTP"}},
        {"port state", [](test::rv_device& d) { d.PTP_status.i32State[1] = 6; }, false,
         {"/ravenna/status $.network.PTP.Status"}},
    };
    start({"127.0.0.1"});
    init();
    auto source = dev->add_source(1);
    auto sink = dev->add_sink(2);
    for (const auto& p : polls) {
        SCOPED_TRACE(p.name);
        // Both counters start again at 0 for each poll, so one notification per stream is checked
        // and not a running total.
        source->PTP_changes = sink->PTP_changes = 0;
        {
            // on_timer runs with the device's mutex held. Making the change under the same lock
            // keeps the loop's thread from seeing half of it.
            boost::lock_guard lock(dev->device_mutex());
            p.change(*dev);
            net->on_timer();
        }
        EXPECT_EQ(source->PTP_changes, p.PTP_changed ? 1 : 0);
        EXPECT_EQ(sink->PTP_changes, p.PTP_changed ? 1 : 0);
        const auto published = take();
        EXPECT_EQ(what_of(published), p.published);
        // What a poll finds comes from the device and not from a client's message, so no one is
        // left out.
        for (auto& q : published) EXPECT_TRUE(q.to_sender);
    }
    // The end state is the sum of the polls: domain 7 and then 9, DSCP 48 and lock status 3.
    EXPECT_EQ(net->PTP_clock_domain(), "PTPv2 9");
    EXPECT_EQ(net->PTP_domain(), 9u);
    EXPECT_EQ(net->PTP_GMID(), 0x04000000105E0000ull);
    // The fixture has one port, so the changed state of port 1 has no entry here, although its
    // poll did publish the status. Port 0 keeps its own grandmaster id, which is separate from the
    // one of the whole status.
    EXPECT_EQ(member(".PTP.Status"),
              "{\"GMID\":\"00-00-5E-10-00-00-00-04\",\"LockStatus\":3,\"Jitter\":99,"
              "\"Interfaces\":[{\"State\":8,\"GMID\":\"00-00-5E-10-00-00-00-02\"}]}");
    EXPECT_EQ(member(".PTP.Domain"), "9");
    EXPECT_EQ(member(".PTP.DSCP"), "48");
    EXPECT_EQ(member(".PTP.Master.Prio1"), "1");
}

TEST_F(Net, PublishedPTPIsTheWholeSubtree) {
    start({"127.0.0.1"});
    init();
    dev->PTP_config.ui8Domain = 4;
    net->check_PTP(false);
    const auto published = take();
    ASSERT_EQ(published.size(), 1u);
    // The published value must be the same text as the subtree in the copy, unchanged members
    // included, so a receiver can replace its object whole. In these messages "value" comes before
    // "path".
    EXPECT_EQ(published[0].text, "{\"value\":" + member(".PTP") + ",\"path\":\"$.network.PTP\"}");
    // A change in the status alone publishes only that smaller subtree.
    dev->PTP_status.i32Jitter = 1;
    net->check_PTP(false);
    const auto status = take();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].text, "{\"value\":" + member(".PTP.Status") + ",\"path\":\"$.network.PTP.Status\"}");
}

TEST_F(Net, GrandmasterTextsAreRewrittenInPlace) {
    start();
    init();
    const std::size_t before = pool_size(*net);
    for (std::uint64_t g = 1; g < 50; ++g) {
        // The shift puts g into the top byte, the last pair of the text. An id's text has the same
        // length for each value, so it can be overwritten where it stands.
        dev->PTP_status.ui64GMID = (g << 56) | 0x105E0000ull;
        dev->PTP_status.ui64PortGMID[1] = (g << 56) | 0x105E0000ull;
        dev->PTP_status.i32Jitter = int(g);
        dev->PTP_master.ui64GMID = (g << 56) | 0x105E0000ull;
        net->check_PTP(false);
    }
    EXPECT_EQ(pool_size(*net), before);
    // The last g is 49, which is 31 in hexadecimal.
    EXPECT_EQ(member(".PTP.Status.Interfaces[1].GMID"), "\"00-00-5E-10-00-00-00-31\"");
}

TEST_F(Net, MasterSettingsAreCheckedAndTakenByTheDevice) {
    struct Case {
        const char* value;
        const char* error;  // nullptr: accepted
    };
    // The device is shared by all cases, so what an accepted one sets stays for the next. 256 and
    // 300 are past eight bits unsigned, and 4294967296 is 2 to the 32nd, which would turn into 0
    // if it were cut to 32 bits. Sync and Announce are signed, hence their range from -128 to 127.
    const Case cases[] = {
        {R"({"Prio1":256})", "Prio1 256 is outside 0 to 255"},
        {R"({"Prio2":256})", "Prio2 256 is outside 0 to 255"},
        {R"({"Class":256})", "Class 256 is outside 0 to 255"},
        {R"({"Accuracy":300})", "Accuracy 300 is outside 0 to 255"},
        {R"({"DelayMechanism":2})", "DelayMechanism 2 is outside 0 to 1"},
        {R"({"Prio1":-1})", "Prio1 -1 is outside 0 to 255"},
        {R"({"Prio1":4294967296})", "Prio1 4294967296 is outside 0 to 255"},
        // No wrapping into the 8 bits: refused, the other values of the message too.
        {R"({"Sync":-3,"Announce":300})", "Announce 300 is outside -128 to 127"},
        {R"({"Prio1":"5"})", "Prio1 must be an integer from 0 to 255, not a text"},
        {R"({"Manual":1})", "Manual must be true or false, not 1"},
        {R"({"Sync":-3,"Announce":44})", nullptr},
        {R"({"Prio1":255,"Class":6,"DelayMechanism":0,"Manual":true,"SlaveOnly":true})", nullptr},
    };
    start({"127.0.0.1"});
    init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A copy of the whole record, so a refused message is shown to have changed no field, not
        // just the one it names.
        const auto device_before = dev->PTP_master;
        device::Document m(-1);
        m.Parse(std::string(R"({"path":"$.network.PTP.Master","value":)") + c.value + "}");
        if (c.error) {
            try {
                dev->configure(m);
                FAIL() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_TRUE(dev->PTP_master == device_before);
            EXPECT_TRUE(take().empty());
        } else {
            dev->configure(m);
            // One accepted message gives one publication, of the whole PTP object rather than of
            // the master settings or the message itself.
            EXPECT_EQ(what_of(take()), strings{"/ravenna/settings $.network.PTP"});
        }
    }
    // The two accepted messages add up: Sync and Announce come from the first, the rest from the
    // second. A member that a message doesn't name keeps its value.
    EXPECT_EQ(dev->PTP_master.i8Sync, -3);
    EXPECT_EQ(dev->PTP_master.i8Announce, 44);
    EXPECT_EQ(dev->PTP_master.ui8Prio1, 255);
    EXPECT_EQ(dev->PTP_master.ui8Manual, 1);
    // The clock's own id is not among the settings a message carries, so it has to survive the
    // write of the whole master record.
    EXPECT_EQ(dev->PTP_master.ui64GMID, 0x01000000105E0000ull);
    EXPECT_EQ(member(".PTP.Master.Sync"), "-3");
    EXPECT_EQ(member(".PTP.Master.Manual"), "true");
    EXPECT_EQ(member(".PTP.Master.Class"), "6");
}

TEST_F(Net, PTPSettingsComeOnlyWithTheirOwnPathOrAnAncestor) {
    start({"127.0.0.1"});
    init();
    const auto master = dev->PTP_master;
    // The first two name a single member, which has to come inside its group's object instead.
    // "Masterx" begins like a known path and would slip through if only the beginning were
    // compared.
    for (const char* message : {R"({"path":"$.network.PTP.Master.Prio1","value":5})",
                                R"({"path":"$.network.PTP.Domain","value":5})",
                                R"({"path":"$.network.PTP.Masterx","value":{"Prio1":5}})"}) {
        SCOPED_TRACE(message);
        EXPECT_THROW(configure(message), device::refused);
        EXPECT_TRUE(dev->PTP_master == master);
        EXPECT_EQ(dev->PTP_config.ui8Domain, 3);
        EXPECT_TRUE(take().empty());
    }
    // One message from further up may carry both groups, and both are applied.
    configure(R"({"path":"$.network","value":{"PTP":{"Domain":5,"Master":{"Prio1":5}}}})");
    EXPECT_EQ(dev->PTP_config.ui8Domain, 5);
    EXPECT_EQ(dev->PTP_master.ui8Prio1, 5);
    EXPECT_EQ(net->PTP_clock_domain(), "PTPv2 5");
}

TEST_F(Net, PTPConfigurationGoesThroughTheDevice) {
    start({"127.0.0.1"});
    init();
    auto source = dev->add_source(1);
    // The current values: nothing sent, nothing published.
    configure(R"({"path":"$.network.PTP","value":{"Domain":3,"DSCP":46}})");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(source->PTP_changes, 0);
    // Outside AES67's domains: refused, not wrapped into 8 bits.
    for (const char* domain : {"257", "128", "-1", "\"1\""}) {
        EXPECT_THROW(configure(std::string(R"({"path":"$.network.PTP","value":{"Domain":)") + domain + "}}"),
                     device::refused)
            << domain;
        EXPECT_EQ(dev->PTP_config.ui8Domain, 3) << domain;
        EXPECT_TRUE(take().empty()) << domain;
    }
    // Taken: the poll reads it back and publishes the whole PTP object.
    configure(R"({"path":"$.network.PTP","value":{"Domain":1}})");
    EXPECT_EQ(dev->PTP_config.ui8Domain, 1);
    EXPECT_EQ(net->PTP_clock_domain(), "PTPv2 1");
    EXPECT_EQ(source->PTP_changes, 1);
    EXPECT_EQ(what_of(take()), strings{"/ravenna/settings $.network.PTP"});
    // Refused: the unchanged object is published all the same.
    dev->PTP_answers[4] = false;
    configure(R"({"path":"$.network.PTP","value":{"Domain":8}})");
    EXPECT_EQ(dev->PTP_config.ui8Domain, 1);
    const auto refused = take();
    ASSERT_EQ(what_of(refused), strings{"/ravenna/settings $.network.PTP"});
    // The comma belongs to the search: without it a domain such as 10 would match as well.
    EXPECT_NE(refused[0].text.find("\"Domain\":1,"), std::string::npos);
    // Refused master settings likewise.
    dev->PTP_answers[2] = false;
    configure(R"({"path":"$.network.PTP.Master","value":{"Prio1":9}})");
    EXPECT_EQ(what_of(take()), strings{"/ravenna/settings $.network.PTP"});
    EXPECT_EQ(member(".PTP.Master.Prio1"), "128");
}

// Start-up applies the saved object at "$.network": QoS and the PTP settings come back
// through the device, the grandmaster and status stay the device's.
TEST_F(Net, SavedCopyAppliedAgainRestoresTheSettings) {
    start({"127.0.0.1"});
    init();
    // 40 differs from the 34 of a fresh document, so the restore below has something to prove.
    configure(R"({"path":"$.network.qos.dscp","value":40})");
    const std::string saved = copy(true);
    // Changes the device directly, behind the network's back; the poll further down brings the
    // document in line, so that the saved values differ from the current ones and really have to
    // be sent.
    dev->PTP_config = {0, 0};
    dev->PTP_master.ui8Prio1 = 7;
    dev->PTP_master.i8Sync = 2;
    configure(R"({"path":"$.network.qos.dscp","value":34})");
    net->check_PTP(false);
    take();
    // The saved text is put in as a JSON object, not as a string.
    configure(R"({"path":"$.network","value":)" + saved + "}");
    EXPECT_EQ(net->stream_qos(), 40u);
    EXPECT_EQ(dev->PTP_config.ui8Domain, 3);
    EXPECT_EQ(dev->PTP_config.ui8DSCP, 46);
    EXPECT_EQ(dev->PTP_master.ui8Prio1, 128);
    EXPECT_EQ(dev->PTP_master.i8Sync, -3);
    // The saved copy has no grandmaster id, so this can only be the device's own.
    EXPECT_EQ(dev->PTP_master.ui64GMID, 0x01000000105E0000ull);
    // Saving again must give the same text, or settings would drift with each restart.
    EXPECT_EQ(copy(true), saved);
}

TEST_F(Net, ADeviceGoneMakesEveryOperationANoOp) {
    start({"127.0.0.1"});
    init();
    // Keeps the network alive after its device; the fixture's tear-down skips the device because
    // dev is empty by then.
    auto keep = net;
    dev->destroy_stop();
    dev->destroy_data();
    dev.reset();
    device::Document m(-1);
    m.Parse(R"({"path":"$.network.hostname","value":"x"})");
    // Called on the network directly, as there is no device left to pass it on. These three calls
    // must return without a throw, which would fail the test.
    keep->configure(m);
    keep->check_PTP(true);
    keep->publish_all();
    EXPECT_NE(keep->hostname(), "x");
}

}  // namespace
