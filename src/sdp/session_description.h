#pragma once
// One SDP document: read from any peer's text (LF or CR LF), written with CR LF in a fixed
// line order, compared by its written text.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sdp/attribute.h"
#include "sdp/connection.h"
#include "sdp/lines.h"

namespace sdp {

class session_description;
using session_description_ptr = std::shared_ptr<session_description>;

class session_description {
public:
    // Throws std::out_of_range for a line shorter than two characters or with an empty
    // value, std::invalid_argument for text that is not valid UTF-8 (tools/utf8.h), and
    // lets boost::bad_lexical_cast through from a bad t= or b= number. Bad
    // attribute, o=, c= and m= values never fail the document. Empty lines, CRs and NULs
    // at the very end of the text are ignored.
    static session_description_ptr parse(const std::string& text);

    // v, o, s, i, c, t, a, then each media section; CR LF after every line; no b= lines.
    std::string to_string() const;

    bool operator==(const session_description& other) const { return to_string() == other.to_string(); }
    bool operator!=(const session_description& other) const { return !(*this == other); }

    // Equality of the written texts after dropping the origins and/or the session-level
    // connections of both; neither document changes. A null other is unequal.
    bool compare(const session_description_ptr& other, bool ignore_origin, bool ignore_connection) const;

    // The connection of media section index: its own c= line, else the session-level one,
    // which applies to every section without its own; null when neither is there or there
    // is no such section.
    std::shared_ptr<sdp::connection> media_connection(std::size_t index) const;

    // Copies share the origin, connection, attribute and media objects.
    std::shared_ptr<sdp::origin> origin;
    std::string name;
    std::string information;
    std::shared_ptr<sdp::connection> connection;  // session level only
    std::vector<time_description> times;
    std::vector<sdp::bandwidth> bandwidths;  // read, never written
    attribute_list attributes;
    std::vector<std::shared_ptr<media_description>> media;
};

}  // namespace sdp
