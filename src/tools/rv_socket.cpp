/*
 * Derives multicast groups from an address's low 16 bits and recognises them.
 */
#include "tools/rv_socket.h"

#include <arpa/inet.h>

std::uint32_t rv_get_mc_addr(std::uint32_t address, std::uint32_t number) {
    const std::uint32_t host = ntohl(address);
    const std::uint32_t k = number & 0x7f;
    const std::uint32_t cd = host & 0xffff;
    std::uint32_t second = k;
    if (k == 0 && (cd & 0xff00) == 0) second = 127;
    return htonl((239u << 24) | (second << 16) | cd);
}

bool rv_is_mc_addr(std::uint32_t reference, std::uint32_t candidate) {
    // The mask drops the second byte, so any k matches.
    return (candidate & 0xff00ffffu) == ((239u << 24) | (reference & 0xffffu));
}
