#pragma once
// Header names, separators and the HTTP date format shared by every endpoint.

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace httprtsp {

namespace header {
extern const std::string connection;
extern const std::string keep_alive;  // Connection value
extern const std::string close;       // Connection value
extern const std::string accept;
extern const std::string content_type;
extern const std::string content_length;
extern const std::string content_disposition;
extern const std::string cache_control;
extern const std::string transfer_encoding;
extern const std::string referer;
extern const std::string location;
extern const std::string allow;  // the methods a 405 answer allows
extern const std::string rtsp_cseq;
extern const std::string rtsp_public;
extern const std::string rtsp_session;
extern const std::string rtsp_transport;
extern const std::string rtsp_unicast_client_port;
extern const std::string upgrade;
extern const std::string websocket_key;
extern const std::string websocket_origin;
extern const std::string websocket_protocol;
extern const std::string websocket_version;
extern const std::string websocket_accept;

// "%a, %d %b %Y %H:%M:%S%F GMT" in the classic locale; the time is taken as UTC.
std::string http_date(boost::posix_time::ptime time);
}  // namespace header

namespace misc_strings {
extern const std::string name_value_separator;  // ": "
extern const std::string crlf;
extern const std::string slash;
extern const std::string space;
}  // namespace misc_strings

}  // namespace httprtsp
