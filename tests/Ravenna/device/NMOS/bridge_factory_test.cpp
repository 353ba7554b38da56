// The bridge is made by its name from a program that never names its class: the
// registration at program load must not be dropped by the linker.
#include <gtest/gtest.h>

#include "Ravenna/device/NMOS/support/recording_callback.h"
#include "Ravenna/device/bridge_interface.h"

TEST(BridgeFactory, NMOSIsMadeByName) {
    test::nmos::recording_callback callback;
    std::shared_ptr<device::bridge_interface> bridge = device::bridge_interface_factory::create("NMOS", callback);
    ASSERT_TRUE(bridge);
    device::Document doc(0x7e20);
    doc.SetObject();
    bridge->store_state(doc, doc.GetAllocator());
    EXPECT_EQ(rapidjson::ConstValueRef(doc).ToString(),
              R"({"NMOS":{"api":{"port":1936,"enable":false},"configuration":{"mode":2,"search_domain":"","found_search_domain":"local","address":""}}})");
    EXPECT_FALSE(device::bridge_interface_factory::create("nmos", callback));
}
