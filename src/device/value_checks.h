#pragma once
// Checks of the values a configuration message carries, made before anything is applied:
// a value of the wrong type, outside its field's range or capacity, a text with control
// characters or an unknown path is the sender's mistake and is refused as a whole with
// device::refused (the REST API answers it 400, CometD an error reply).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/json_types.h"
#include "device/stream_destination.h"

namespace device {

struct refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The device cannot take a change yet (it is starting): nothing was changed and the same
// request may succeed a little later (REST and NMOS answer 503 with Retry-After, CometD an
// error reply).
struct unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A refusal because what the message names (a session id) does not exist: REST answers 404.
struct not_found : refused {
    using refused::refused;
};

namespace checks {

[[noreturn]] void refuse(const std::string& why);

// Any byte below 0x20, or 0x7F.
bool has_control_character(const char* text, std::size_t length);
bool has_control_character(const std::string& text);

// A text of at most capacity bytes without control characters (line ends and tabs too
// when multi_line is true are allowed); what names the field in the refusal.
std::string text(const Value& value, const char* what, std::size_t capacity, bool multi_line = false);
// A name the device shows and announces (a session's, an io channel's): a text as text()
// takes it that is not empty.
std::string name(const Value& value, const char* what, std::size_t capacity);
// Whether a text is empty or holds nothing but spaces: a name that shows as none.
bool blank(const std::string& text);
// An integer in [low, high]; a fraction, a text, a bool, null or anything else is refused.
std::int64_t integer(const Value& value, const char* what, std::int64_t low, std::int64_t high);
// true or false.
bool flag(const Value& value, const char* what);
// An io of the device's ios document: a text equal to one io's "id" (or "name").
std::string io(const Value& value, const Value& ios, const char* what);
// A channel map: an array of 32-bit integers, at most max_length of them.
void channel_map(const Value& value, const char* what, std::size_t max_length);
// The longest channel list ("ins" or "outs") of any io, at least a default map's length and
// at most the stream record's.
std::size_t channel_count(const Value& ios);
// Members of an object that the allowed list (ending in null) does not name are refused.
void known_members(const Value& object, const char* what, const char* const* allowed);
// The "streams" member of a session object, when it has one: an array of at most one
// object (a session has one stream) whose members the allowed list names.
void streams(const Value& session, const char* what, const char* const* allowed);
// The number of entries of list ("ins" or "outs") of the io whose "id" or "name" is io;
// npos when no io of the ios document has it.
std::size_t io_channels(const Value& ios, const std::string& io, const char* list);
// Every entry of a channel map that channel_map took names one of the count channels
// (0 to count - 1) of io; channels says what they are ("inputs", "outputs").
void channel_range(const Value& map, const char* what, std::size_t count, const char* channels, const std::string& io);
// Whether a channel map value holds exactly the entries of current: what a client read back.
bool same_map(const Value& map, const std::vector<int>& current);
// A configuration path: a text of at most path_capacity bytes without control characters.
void path(const Value& value);

// The one IPv4 grammar of every edge that takes a stream address: four decimal octets
// 0-255 without leading zeros ("239.069.1.1" is octal to some parsers and decimal to
// others, so it is no address). On success the address in host order.
bool ipv4(const std::string& text, std::uint32_t& address);
using ::device::default_rtp_port;
// A source destination that names an address (stream_destination::read, the empty text
// refused): its address and port, untouched on false.
bool source_destination(const std::string& text, std::uint32_t& address, std::uint16_t& port);
// Why text cannot be a sender's destination, or empty when it can: a multicast group
// outside 224.0.0.0/24 (link-local control), or a unicast host address that is not
// 0.0.0.0, a broadcast (255.255.255.255, or own_network's when own_mask is given),
// loopback (127/8), link-local (169.254/16) or own_address.
std::string sender_destination_fault(const std::string& text, std::uint32_t own_address, std::uint32_t own_mask = 0);
// Why text cannot be a receiver's stream address, or empty when it can: such a multicast
// group, or the receiving interface's own address (unicast).
std::string receiver_address_fault(const std::string& text, std::uint32_t interface_address);

}  // namespace checks
}  // namespace device
