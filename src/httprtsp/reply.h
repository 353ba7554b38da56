#pragma once

#include <string>

#include "httprtsp/message.h"
#include "httprtsp/request.h"

namespace httprtsp {

extern const std::string text_html;

class reply : public message {
public:
    enum status_type : int {
        switching_protocols = 101,
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        multiple_choices = 300,
        moved_permanently = 301,
        found = 302,
        see_other = 303,
        not_modified = 304,
        temporary_redirect = 307,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        method_not_allowed = 405,
        conflict = 409,
        payload_too_large = 413,
        locked = 423,
        session_not_found = 454,
        method_not_valid_in_this_state = 455,
        unsupported_transport = 461,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503,
        version_not_supported = 505
    };

    reply() = default;
    // Copies the protocol; for RTSP the request's "CSeq"; for protocols beginning
    // "HTTP/1.1" a "Connection" header: "close" when the request asked to close (the
    // reply then ends the connection), else "Keep-Alive".
    explicit reply(const request& req);
    // Whether the request's "Connection" entries ask to close.
    static bool close_requested(const request& req);

    // With stock on an "HTTP/" protocol also sets Content-Type text/html and the stock page.
    void status(status_type code, bool stock);

    buffers to_buffers() const override;
    std::string to_string() const override;
    bool keep_alive() const override;
    std::size_t body_size() const override { return answers_head ? 0 : message::body_size(); }

    int status_code = 0;
    // The reply to a HEAD request: written with the headers of the whole reply (its
    // Content-Length included) and without the body. Set by the constructor from the request.
    bool answers_head = false;
};

namespace status_strings {
// "500 Internal Server Error" for codes outside the table.
const std::string& to_string(reply::status_type code);
}  // namespace status_strings

namespace stock_replies {
extern const std::string empty;
const std::string& to_string(reply::status_type code);
}  // namespace stock_replies

// Whether an entry of the request's header `name` lists `token` (comma-separated lists,
// blanks around items ignored); ignore_case for tokens HTTP compares without case.
bool has_token(const request& req, const std::string& name, const std::string& token, bool ignore_case);

}  // namespace httprtsp
