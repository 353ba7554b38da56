#pragma once
// Default multicast group addresses for the streams a device sends (239.0.0.0/8).

#include <cstdint>

// address: IPv4 in network byte order; only the low 7 bits of number count.
// Returns 239.k.c.d (or 239.0.c.d / 239.127.0.d when k is 0) in network byte order.
std::uint32_t rv_get_mc_addr(std::uint32_t address, std::uint32_t number);

// Both in host byte order: true when candidate is 239.x.c.d for the reference's c.d.
bool rv_is_mc_addr(std::uint32_t reference, std::uint32_t candidate);
