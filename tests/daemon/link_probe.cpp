// Drives the driver link against whatever driver TOVREN_DRIVER names, for peers written
// apart from our code: fixed requests, one line per answer, then driver requests are
// served (base handler) until a line arrives on standard input, then the link stops.
//
//   reply <id> rc=<rc> err=<errCode> size=<dataSize> data=<hex>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/VX_ALSA_messaging.h"

namespace {

int ask(const VX_ALSA_messaging& link, std::int32_t id, const std::vector<std::uint8_t>& data,
        std::vector<std::uint8_t>* answer = nullptr) {
    VX_ALSA_msg q{}, r{};
    q.id = id;
    q.dataSize = static_cast<std::uint32_t>(data.size());
    q.data = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
    const int rc = link.sendMessage(&q, &r);
    std::string hex;
    const auto* p = static_cast<const std::uint8_t*>(r.data);
    for (std::uint32_t i = 0; rc == 0 && p && i < r.dataSize; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        hex += b;
    }
    if (answer && rc == 0 && p) answer->assign(p, p + r.dataSize);
    std::printf("reply %d rc=%d err=%d size=%u data=%s\n", id, rc, rc == 0 ? r.errCode : 0,
                rc == 0 ? r.dataSize : 0, hex.c_str());
    std::fflush(stdout);
    std::free(r.data);
    return rc;
}

}  // namespace

int main() {
    VX_ALSA_messaging link;
    if (!link.startMessaging()) return 1;

    std::vector<std::uint8_t> record(402);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint32_t version = 402;
    std::memcpy(record.data(), &version, 4);

    ask(link, VX_ALSA_Msg_StartALSA, {});
    ask(link, VX_ALSA_Msg_SetInterfaceName, {'e', 't', 'h', '0', 0});
    std::vector<std::uint8_t> handle;
    ask(link, VX_ALSA_Msg_AddRTPStream, record, &handle);
    ask(link, VX_ALSA_Msg_GetSampleRate, {});
    if (handle.size() == 8) ask(link, VX_ALSA_Msg_RemoveRTPStream, handle);
    ask(link, VX_ALSA_Msg_GetPTPStatus, {});
    std::printf("serving\n");
    std::fflush(stdout);

    std::string line;
    std::getline(std::cin, line);
    link.stopMessaging();
    std::printf("done\n");
    return 0;
}
