#pragma once
// The "c=" line: connection address of a session or of one media section.

#include <string>
#include <string_view>

namespace sdp {

class connection {
public:
    connection() = default;
    // value: the text after "c=". The network type is skipped (always IN when written);
    // missing fields stay empty, fields after the third are ignored.
    explicit connection(const std::string& value);

    // "IN " + addr_type + " " + address.
    std::string to_string() const;

    // The address up to its first "/" (drops "/TTL" and "/count").
    std::string address_without_ttl() const;
    static std::string address_without_ttl(const std::string& address);

    std::string addr_type;  // IP4
    std::string address;    // as read, possibly with "/TTL" and "/count"
};

namespace detail {
void read_connection(connection& c, std::string_view value);
void append(std::string& out, const connection& c);  // the text after "c="
}  // namespace detail

}  // namespace sdp
