#pragma once
// Split of a URI or request target (RFC 3986, appendix B), rebuild, host/port with the
// protocol's default port, and percent-encoding.

#include <string>

namespace httprtsp {

class uri {
public:
    explicit uri(const std::string& text);

    std::string host() const;
    // After the first ":" of the authority; without one "80" for http, "554" for rtsp.
    std::string port() const;
    std::string as_string();
    std::string to_string();

    static std::string urlencode(const std::string& text);
    // Empty result for any malformed escape: a "%" not followed by two hex digits.
    static std::string urldecode(const std::string& text);
    // The same, telling a malformed escape (false, out unspecified) from an empty text.
    static bool urldecode(const std::string& text, std::string& out);

    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;  // with its "#"
};

namespace mime_types {
struct mapping {
    const char* extension;
    const char* mime_type;
};
extern const mapping mappings[];
// Exact, case-sensitive match without the dot; "text/plain" when none matches.
std::string extension_to_type(const std::string& extension);
}  // namespace mime_types

}  // namespace httprtsp
