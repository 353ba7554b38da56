#pragma once
// Checks of the texts handed to avahi, made right before the call: avahi passes them on
// over D-Bus, and libdbus ends the process on a string that is not valid UTF-8. Whatever
// the device's edges let through, no text can reach that assertion from here.

#include <string>
#include <string_view>

namespace zeroconf {

// Why text cannot go to avahi as a C string, or empty when it can: not valid UTF-8, or a
// NUL inside (the C string would end there and name something else).
std::string text_fault(std::string_view text);
// The same for one DNS-SD label (an instance name, a sub-type): also neither empty nor
// longer than tools::limits::dns_sd_label_max bytes.
std::string label_fault(std::string_view text);
// The text as it can be logged: what is not valid UTF-8 or a control character shown as
// "?", cut to a short length.
std::string shown(std::string_view text);

}  // namespace zeroconf
