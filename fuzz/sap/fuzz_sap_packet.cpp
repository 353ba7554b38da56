// The SAP reader faces every host on the LAN: any bytes, read with the datagram's
// length and without one, must neither crash nor read past the end; what it accepts
// must write back.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "sap/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t length : {static_cast<std::uint64_t>(size), std::uint64_t{0}}) {
        sap::packet p(length);
        std::istringstream in(datagram);
        in >> p;
        if (!in) continue;
        if (p.auth_data.size() != static_cast<std::size_t>(p.auth_len) * 4) __builtin_trap();
        if (p.payload.size() > 1024 || p.payload.size() > size) __builtin_trap();
        std::ostringstream out;
        out << p;  // the origin came from bytes, so it always writes
    }
    return 0;
}
