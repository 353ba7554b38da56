/*
 * Splits a URI text into five public strings, puts them back together, converts text to and from
 * percent-encoding, and maps file extensions to MIME types. The constructor scans once from left
 * to right, and a part that is absent stays empty. The host, port and text methods compute their
 * result from those strings at each call, so a change to a field shows in the next call. Parts are
 * stored as they stand in the text, with no decoding; a caller that needs plain characters runs
 * urldecode itself.
 */
#include "httprtsp/uri.h"

namespace httprtsp {

// The split of RFC 3986, appendix B (^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?),
// scanned by hand: every request is split at least twice on its way to an endpoint.
uri::uri(const std::string& text) {
    const auto npos = std::string::npos;
    std::size_t pos = 0;
    const std::size_t special = text.find_first_of(":/?#");
    // A colon ends a scheme only if it comes before any slash, question mark or hash and is not
    // the first character. "/a:b" thus has no scheme, while "cam:554" gives scheme "cam" and path
    // "554".
    if (special != npos && special > 0 && text[special] == ':') {
        scheme = text.substr(0, special);
        pos = special + 1;
    }
    if (text.compare(pos, 2, "//") == 0) {
        const std::size_t end = text.find_first_of("/?#", pos + 2);
        authority = text.substr(pos + 2, end == npos ? npos : end - pos - 2);
        pos = end == npos ? text.size() : end;
    }
    std::size_t end = text.find_first_of("?#", pos);
    path = text.substr(pos, end == npos ? npos : end - pos);
    if (end != npos && text[end] == '?') {
        const std::size_t hash = text.find('#', end + 1);
        query = text.substr(end + 1, hash == npos ? npos : hash - end - 1);
        end = hash;
    }
    // Here end is either npos or the index of the "#", since the query branch moved it from the
    // "?" to the hash. For "/a?b#c" it goes from 2 to 4, leaving "#c".
    if (end != npos) fragment = text.substr(end);  // with its "#"
}

std::string uri::host() const { return authority.substr(0, authority.find(':')); }

std::string uri::port() const {
    auto colon = authority.find(':');
    if (colon != std::string::npos) return authority.substr(colon + 1);
    if (scheme == "http") return "80";
    if (scheme == "rtsp") return "554";
    return std::string();
}

std::string uri::as_string() {
    std::string text;
    if (!scheme.empty()) text = scheme + "://" + authority;
    text += path;
    if (!query.empty()) text += "?" + query;
    // No separator is added, because the fragment already carries its "#"; the query was stored
    // without its "?".
    text += fragment;
    return text;
}

std::string uri::to_string() {
    return "[scheme: " + scheme + ", authority: " + authority + ", path: " + path + ", query: " + query +
           ", fragment: " + fragment + "]";
}

std::string uri::urlencode(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: a negative char would make c >> 4 a negative index into hex.
    // Byte 0xe9 becomes "%e9".
    for (unsigned char c : text) {
        // "/" and ":" pass unchanged, so a whole path can be encoded at once. "+" must stay out of
        // this list, as urldecode reads it as a space; it is written "%2b".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
            c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '/' || c == ':' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Exactly two hex digits after "%": a sign or a blank that strtol would skip is no escape
// (it made "%-1" a 0xff byte and "% a" a line feed in a path).
bool uri::urldecode(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // The escape needs three characters counting the "%", so "%4" at the end fails here
            // before text[i + 2] is read.
            if (text.size() - i < 3) return false;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::string uri::urldecode(const std::string& text) {
    std::string out;
    // On failure out still holds what was decoded before the bad escape, "ab" for "ab%zz", so it
    // is cleared.
    if (!urldecode(text, out)) out.clear();
    return out;
}

namespace mime_types {
const mapping mappings[] = {
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"text", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"xml", "application/xml"},
    {"js", "application/javascript"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"sdp", "application/sdp"},
    {"pdf", "application/pdf"},
    {"bin", "application/octet-stream"},
    {"", ""},
};

std::string extension_to_type(const std::string& extension) {
    // The entry with the empty extension ends the loop, so new mappings go before it.
    for (const mapping* m = mappings; m->extension[0] != '\0'; ++m)
        if (extension == m->extension) return m->mime_type;
    return "text/plain";
}
}  // namespace mime_types

}  // namespace httprtsp
