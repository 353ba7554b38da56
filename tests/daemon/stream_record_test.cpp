// A stream record built by the device layer travels through the link unchanged and the
// simulated driver, which reads it with its own offset table, sees the same fields.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Ravenna/device/RTP_stream_info.h"
#include "daemon/VX_ALSA_messaging.h"
#include "daemon/driver_sim/driver_endpoint.h"

namespace {

// Sends one filled-in record over the messaging link to a simulated driver and checks it there in
// two ways. Comparing the raw bytes shows that the link changed nothing; comparing the decoded
// fields shows that the driver's offsets agree with the struct's layout. The handle in the reply
// is what leads from the sent message to the stored stream.
TEST(DriverStreamRecord, DeviceRecordReadsTheSameInTheDriver) {
    auto driver = std::make_shared<driver_sim::model>();
    driver_sim::endpoint sim(driver);
    ::setenv("TOVREN_DRIVER", ("usersock:" + std::to_string(sim.port())).c_str(), 1);
    // The variable set above names the simulator's port, so it has to be in place before the link
    // starts.
    VX_ALSA_messaging link;
    ASSERT_TRUE(link.startMessaging());

    TRTP_stream_info info;
    set_stream_name(&info, "Studio B mix");
    ASSERT_TRUE(set_codec(&info, "L2432"));
    info.if_port_id = 1;
    info.playout_delay = 480;
    info.frame_size = 64;
    info.src_ip = 0xC0A80102;
    info.dest_ip = 0xEF450001;
    info.udp_dest_port = 5004;
    info.payload_type = 98;
    info.sampling_rate = 96000;
    info.channels = 2;
    info.is_source = 1;
    info.session_id = 0xA1B2C3D4;
    // Every routing entry gets a value: the first two are 10 and 11, the rest not_routed, which
    // the driver should see as 0xFFFFFFFF.
    for (std::uint32_t i = 0; i < 64; ++i) set_routing(&info, i, i < 2 ? 10 + i : rtp_stream::not_routed);

    VX_ALSA_msg q{}, r{};
    q.id = VX_ALSA_Msg_AddRTPStream;
    q.dataSize = sizeof info;
    q.data = &info;
    ASSERT_EQ(link.sendMessage(&q, &r), 0);
    ASSERT_EQ(r.errCode, 0);
    ASSERT_EQ(r.dataSize, 8u);
    std::uint64_t handle;
    // The reply's buffer belongs to the caller, so the handle is copied out before the buffer is
    // freed.
    std::memcpy(&handle, r.data, 8);
    std::free(r.data);

    const auto s = driver->find_stream(handle);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->raw.size(), sizeof info);
    EXPECT_EQ(std::memcmp(s->raw.data(), &info, sizeof info), 0);
    const auto& d = s->record;
    // Not assigned by this test; the version comes with the record itself.
    EXPECT_EQ(d.struct_version, 402u);
    EXPECT_EQ(d.name, "Studio B mix");
    EXPECT_EQ(d.codec, "L2432");
    EXPECT_EQ(d.if_port_id, 1u);
    EXPECT_EQ(d.playout_delay, 480u);
    EXPECT_EQ(d.frame_size, 64u);
    EXPECT_EQ(d.src_ip, 0xC0A80102u);
    EXPECT_EQ(d.dest_ip, 0xEF450001u);
    EXPECT_EQ(d.udp_dest_port, 5004);
    EXPECT_EQ(d.payload_type, 98);
    EXPECT_EQ(d.sampling_rate, 96000u);
    EXPECT_EQ(d.channels, 2);
    EXPECT_TRUE(d.is_source);
    EXPECT_EQ(d.session_id, 0xA1B2C3D4u);
    EXPECT_EQ(d.routing[1], 11u);
    EXPECT_EQ(d.routing[2], 0xFFFFFFFFu);

    link.stopMessaging();
    ::unsetenv("TOVREN_DRIVER");
}

}  // namespace
