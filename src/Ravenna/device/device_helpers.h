#pragma once
// Address and sample-rate helpers of the device layer. An address number holds the first
// dotted octet in its most significant byte (192.168.1.2 = 0xC0A80102).

#include <cstdint>
#include <string>

// Multiple of the 44.1/48 kHz base rate: 1, 2, 4 or 8; any other rate is logged and gives 1.
std::uint32_t ConvertSamplingRate2nFS(std::uint32_t sampling_rate);

// Lenient reader kept for its callers: exactly four "."-separated pieces, each read as
// decimal digits up to the first non-digit (an empty piece is 0), with no range check, so
// "300.1.1.1" wraps. On false, out is untouched. Outside input goes to ConvertIP_Strict.
bool ConvertIP(const std::string& ip, std::uint32_t& out);
// Strict reader for outside input: four pieces of 1 to 3 digits, each at most 255, nothing
// else. On false, out is untouched.
bool ConvertIP_Strict(const std::string& ip, std::uint32_t& out);
// "%u.%u.%u.%u", most significant byte first.
std::string ConvertIP(std::uint32_t ip);
// Dotted text of a number that holds the address in network byte order (first octet in
// the least significant byte).
std::string ConvertIP_BigEndian(std::uint32_t ip);

// address AND mask, and address OR NOT mask, as dotted text; "" when a text does not parse.
std::string NetworkIP(const std::string& address, const std::string& mask);
std::string BroadcastIP(const std::string& address, const std::string& mask);
// Prefix length of a mask: 32 minus its trailing zero bits; 0 for a zero or unreadable mask.
std::uint32_t NetworkClass(const std::string& mask);

// "DXD/DSD" for 352800; else the thousands, "k", and the hundreds digit when the rate is
// not a whole number of thousands (44100 -> "44k1", 48000 -> "48k").
std::string ConvertSamplingRate2String(std::uint32_t sampling_rate);
