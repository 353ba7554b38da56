/*
 * Holds the text that requests and replies are put together from, and turns a time into an HTTP
 * date. The names keep their usual capitals here, while messages lower-case a name both when they
 * store it and when they look it up. The strings are built during static initialisation, so the
 * static initialisers of other source files cannot count on them.
 */
#include "httprtsp/header.h"

#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace httprtsp {

namespace header {
const std::string connection = "Connection";
const std::string keep_alive = "Keep-Alive";
const std::string close = "close";
const std::string accept = "Accept";
const std::string content_type = "Content-Type";
const std::string content_length = "Content-Length";
const std::string content_disposition = "Content-Disposition";
const std::string cache_control = "Cache-Control";
const std::string transfer_encoding = "Transfer-Encoding";
const std::string referer = "Referer";
const std::string location = "Location";
const std::string allow = "Allow";
const std::string rtsp_cseq = "CSeq";
const std::string rtsp_public = "Public";
const std::string rtsp_session = "Session";
const std::string rtsp_transport = "Transport";
const std::string rtsp_unicast_client_port = "Unicast_client_port";
const std::string upgrade = "Upgrade";
const std::string websocket_key = "Sec-WebSocket-Key";
const std::string websocket_origin = "Sec-WebSocket-Origin";
const std::string websocket_protocol = "Sec-WebSocket-Protocol";
const std::string websocket_version = "Sec-WebSocket-Version";
const std::string websocket_accept = "Sec-WebSocket-Accept";

// %F writes the fraction of a second only when there is one, so a time in whole seconds ends in
// plain "SS GMT". The classic locale keeps the day and month names English whatever the global
// locale is.
std::string http_date(boost::posix_time::ptime time) {
    std::ostringstream out;
    // The facet is owned by the locale.
    auto* facet = new boost::posix_time::time_facet("%a, %d %b %Y %H:%M:%S%F GMT");
    out.imbue(std::locale(std::locale::classic(), facet));
    out << time;
    return out.str();
}
}  // namespace header

namespace misc_strings {
const std::string name_value_separator = ": ";
const std::string crlf = "\r\n";
const std::string slash = "/";
const std::string space = " ";
}  // namespace misc_strings

}  // namespace httprtsp
