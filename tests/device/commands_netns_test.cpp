// The "sessions" and "sessions_ex" queries in host "a" of a pair fixture, for sessions that
// host "b" publishes with avahi-publish and announces over SAP with the independent sender:
// one sorted list across DNS-SD and SAP, and the de-duplication of a session heard both
// ways unless a sink takes it through its "sap://" text.
#include <net/if.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "device/adservice.h"
#include "device/support/peer_process.h"
#include "device/support/resolver_fixture.h"
#include "httprtsp/request_handler.h"
#include "httprtsp/server.h"
#include "sap/services.h"
#include "zeroconf/client.h"
#include "zeroconf/netns_peer.h"

namespace {

const std::string sap_tx = std::string(TOVREN_SOURCE_DIR) + "/tests/sap/sap_tx.py";

struct SessionQueries : test::resolver_fixture {
    void SetUp() override {
        if (!test::in_fixture()) GTEST_SKIP() << "needs the pair fixture (netns label)";
        resolver_fixture::SetUp();
        addr_a = test::fixture_addr("a");
        addr_b = test::fixture_addr("b");
        server = std::make_shared<httprtsp::server>(addr_a, "0", std::make_shared<httprtsp::request_handler>(), loop, 0);
        client.reset(zeroconf::client::instance(static_cast<int>(if_nametoindex("veth0"))));
        service = device::adservice::create(server, client, false);
        browser = std::make_shared<sap::service_browser>(loop, addr_a, "239.255.255.255", 9875, 30000, false);
        using namespace tools::resolver;
        manager::set_item<device::adservice>(new singleton_item<device::adservice>(service), 0);
        manager::set_item<sap::service_browser>(new singleton_item<sap::service_browser>(browser), 0);
        dev->set_sap(true);
    }
    void TearDown() override {
        if (!test::in_fixture()) return;
        publishers.clear();
        // The SAP browser goes while the loop runs (its pending reads are cancelled); the
        // loop threads end before the device goes, since a resolver's retry may be running.
        tools::resolver::manager::remove_item<device::adservice>();
        tools::resolver::manager::remove_item<sap::service_browser>();
        service.reset();
        browser.reset();
        resolver_fixture::TearDown();
        client.reset();
        server->stop();
    }
    // Host b publishes name as a RAVENNA session over DNS-SD until the test ends.
    void publish(const std::string& name) {
        publishers.push_back(std::make_unique<test::child>(test::in_host(
            "b", {"avahi-publish", "-s", name, "_rtsp._tcp", "9", "--subtype=_ravenna_session._sub._rtsp._tcp"})));
    }
    // Host b announces name once over SAP.
    void announce(const std::string& name, const std::string& hash) {
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + addr_b + "\r\ns=" + name +
                                "\r\nc=IN IP4 239.1.2.3/15\r\nt=0 0\r\nm=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n";
        const std::string file = "/tmp/tovren-sessions-" + std::to_string(::getpid()) + ".sdp";
        std::ofstream(file) << sdp;
        test::run(test::in_host("b", {"/usr/bin/python3", sap_tx, addr_b, addr_b, hash, "announce", file}));
        std::remove(file.c_str());
    }
    std::string query(const std::string& name) {
        device::Document message(-1);
        message.Parse(("{\"channel\":\"/service/ravenna/query\",\"data\":{\"query\":\"" + name + "\"}}").c_str());
        dev->handle_message(asker, message);
        auto answers = asker->take();
        return answers.size() == 1 ? answers[0].text : "answers: " + std::to_string(answers.size());
    }

    std::string addr_a, addr_b;
    std::shared_ptr<httprtsp::server> server;
    std::shared_ptr<zeroconf::client> client;
    std::shared_ptr<device::adservice> service;
    std::shared_ptr<sap::service_browser> browser;
    std::vector<std::unique_ptr<test::child>> publishers;
    std::shared_ptr<test::recording_client> asker = std::make_shared<test::recording_client>();
};

TEST_F(SessionQueries, DnsSdAndSapSessionsListedOnceEachWithTheDeduplicationRule) {
    // Names chosen so that byte order is A < B < C.
    const std::string stem = test::unique_name("Q");
    const std::string both = stem + " A both", dns = stem + " B dns", sap_only = stem + " C sap";
    publish(both);
    publish(dns);
    announce(both, "0x7101");
    announce(sap_only, "0x7102");
    ASSERT_TRUE(wait_for([&] { return service->sources().size() == 2 && browser->sdp_sap_ids().size() == 2; },
                         std::chrono::seconds(30)))
        << service->sources().size() << " DNS-SD, " << browser->sdp_sap_ids().size() << " SAP";

    EXPECT_EQ(query("sessions"), R"({"query":"sessions","result":[")" + both + R"(",")" + dns + R"(","sap://)" + both +
                                     R"(","sap://)" + sap_only + R"("]})");

    // Heard both ways on one port: the DNS-SD entry only.
    const auto dns_entry = [](const std::string& n, bool used) {
        return R"({"if_port_id":0,"name":")" + n + R"(","used":)" + (used ? "true" : "false") + "}";
    };
    const auto sap_entry = [](const std::string& n, bool used) {
        return R"({"port_id":0,"name":"sap://)" + n + R"(","used":)" + (used ? "true" : "false") + "}";
    };
    EXPECT_EQ(query("sessions_ex"), R"({"query":"sessions_ex","result":[)" + dns_entry(both, false) + "," +
                                        dns_entry(dns, false) + "," + sap_entry(sap_only, false) + "]}");

    // A sink on the "sap://" text: the SAP entry is listed too, and both are used.
    set_source("sap://" + both);
    EXPECT_EQ(query("sessions_ex"), R"({"query":"sessions_ex","result":[)" + dns_entry(both, true) + "," +
                                        dns_entry(dns, false) + "," + sap_entry(both, true) + "," +
                                        sap_entry(sap_only, false) + "]}");

    // A sink on the bare name (stored as "ravenna_session:" + name): used, no SAP entry.
    set_source(dns);
    EXPECT_EQ(query("sessions_ex"), R"({"query":"sessions_ex","result":[)" + dns_entry(both, false) + "," +
                                        dns_entry(dns, true) + "," + sap_entry(sap_only, false) + "]}");

    // Without the SAP flag only the DNS-SD entries remain; "sessions" still asks the browser.
    dev->set_sap(false);
    EXPECT_EQ(query("sessions_ex"),
              R"({"query":"sessions_ex","result":[)" + dns_entry(both, false) + "," + dns_entry(dns, true) + "]}");
    EXPECT_NE(query("sessions").find("sap://" + sap_only), std::string::npos);
}

}  // namespace
