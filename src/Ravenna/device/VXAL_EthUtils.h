#pragma once
// Ethernet link helpers: the destination MAC address of a remote IPv4 address, and
// address dumps for diagnostics. Addresses are host-order numbers, first octet most
// significant; MAC addresses are 6 bytes.

#include <cstdint>
#include <functional>

#include <boost/asio/io_service.hpp>

// The kernel's ARP table, read as text.
constexpr const char* VXAL_ARP_TABLE = "/proc/net/arp";

// Destination MAC of ip: the RFC 1112 mapping for a multicast group (no I/O); else the ARP
// table; else one ICMP echo request (TTL 1) to make the kernel resolve the address, then
// the table polled on the calling thread for about a second. Blocks: call it outside the
// device mutex.
bool VXAL_GetMACFromRemoteIP(unsigned ip, unsigned char* mac);
bool VXAL_GetMACFromRemoteIP(unsigned ip, unsigned char* mac, const char* arp_table);

// The same lookup without blocking anyone: the whole of it (the table, the echo request
// and the polls, on a timer) runs on loop; done(found, mac) is called there once, never
// from within this call. done is never called when the loop stops first.
void VXAL_GetMACFromRemoteIP_async(boost::asio::io_service& loop, unsigned ip,
                                   std::function<void(bool found, const unsigned char* mac)> done,
                                   const char* arp_table = VXAL_ARP_TABLE);

// One look at an ARP table text: true for a complete entry (flag ATF_COM) of ip with a
// non-zero address. An entry the kernel is still resolving lists 00:00:00:00:00:00.
bool VXAL_LookupARP(unsigned ip, unsigned char* mac, const char* arp_table = VXAL_ARP_TABLE);

// "%d.%d.%d.%d", then "\n" when newline is not 0, to the system log (info) and stdout.
void VXAL_DumpIPAddress(unsigned ip, char newline);
// "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n" to the system log (info) and stdout.
void VXAL_DumpMACAddress(unsigned char const* mac);
