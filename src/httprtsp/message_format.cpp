/*
 * Reads HTTP, RTSP and WebSocket messages out of a byte stream and lays out messages for sending.
 * A reader is fed through consume_some or consume, which return indeterminate while more is
 * needed, true when msg is complete and false on a refusal; failure_status, or answer for
 * WebSocket, then holds what to tell the peer. Message bodies grow through make_room, which
 * charges the memory to a budget, if one is set, before the vector grows. reset gives that memory
 * back and has to run before the next message is read, since a finished reader still holds the old
 * one.
 */
#include "httprtsp/message_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <boost/lexical_cast.hpp>

#include "httprtsp/header.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"
#include "tools/limits.h"
#include "tools/log.h"
#include "tools/utf8.h"

namespace httprtsp {

namespace limits = tools::limits;
using boost::logic::indeterminate;
using boost::logic::tribool;

// The length is given because the string holds a zero byte, at which a plain C string would end.
const std::string delimiters("\t \0", 3);

namespace {

const char* const cat = "httprtsp_category";

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Fields between delimiters; adjacent delimiters give empty fields.
// An HTTP/1.1 request that waits for "100 Continue" before it sends its body.
bool wants_continue(const message& m, bool is_request) {
    if (!is_request || m.protocol != "HTTP/1.1") return false;
    auto expect = m.find_header("Expect");
    return expect != m.headers.end() && message::lower(expect->second) == "100-continue";
}

// "A  B" gives "A", "" and "B". A line without a delimiter comes back whole as the one field, so
// the result is not empty even for an empty line.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        auto end = line.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

bool is_ows(int c) { return c == ' ' || c == '\t'; }

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes only what is_hex accepts. Setting bit 0x20 turns a capital into its small letter: 'B'
// becomes 'b', which gives 11.
int hex_value(int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

// --- body room and its budget ---------------------------------------------------

// How far a body of have bytes may grow when more is to come of which the current piece
// has piece bytes: that piece, or as much as has arrived (up to the limit), whichever is
// more. A body arriving in many small pieces (chunks, fragments) then grows geometrically,
// and appending costs constant work per byte instead of a copy of the body per piece.
namespace {
// With 1000 bytes held, a piece of 10 and a far limit the result is 2000; with a piece of 5000 it
// is 6000. The limit caps only the doubling, so callers check have + piece against it beforehand.
std::size_t growth(std::size_t have, std::size_t piece, std::size_t limit) {
    return std::max(have + piece, std::min(2 * have, limit));
}
}  // namespace

// The claim is handed back here too, as a reader may be destroyed in the middle of a message.
message_format::~message_format() { release_room(); }

// The way for a reader without a bulk path: one byte per call. data must hold at least one byte.
tribool message_format::consume_some(const char* data, std::size_t, std::size_t& used) {
    used = 1;
    return consume(*data);
}

// Called before bytes are appended, with at_most above the present size; true then means that at
// least one more byte fits without a reallocation. While spare capacity is left it returns at
// once, without asking the budget.
bool message_format::make_room(std::size_t at_most) {
    auto& body = *msg->body;
    const std::size_t capacity = body.capacity();
    if (body.size() < capacity) return true;
    // What has arrived plus a window that grows with it (appending stays cheap) up to a
    // bound: a slow sender holds little more than it sent, never what it announced.
    const std::size_t ahead =
        std::min(std::max(capacity, limits::body_reserve_step), limits::body_reserve_max_ahead);
    // A vector without capacity gets one reserve step; past that step the capacity doubles until
    // the bound on the window is reached. at_most cuts the last increase short.
    const std::size_t wanted = std::min(at_most, capacity + ahead);
    if (wanted <= capacity) return true;
    // The budget is asked for the whole new capacity, not the increase, and before the vector
    // grows, so a refusal leaves the body as it was.
    if (budget && !budget->hold(claim_, budget_address, wanted, evict)) {
        RV_LOG_CAT_LIMITED(cat, 4, "Buffered bodies over the budget of %zu bytes (%zu per address): message refused.\n",
                   budget->limit(), budget->per_address());
        failure_status = 503;
        return false;
    }
    body.reserve(wanted);
    return true;
}

void message_format::release_room() {
    if (budget) budget->release(claim_);
}

// --- HTTP/RTSP -------------------------------------------------------------

bool httprtsp_message_format::is_char(int c) { return c >= 0 && c <= 127; }
bool httprtsp_message_format::is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }
bool httprtsp_message_format::is_tspecial(int c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
        case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
        case '\t':
            return true;
        default:
            return false;
    }
}
bool httprtsp_message_format::is_digit(int c) { return c >= '0' && c <= '9'; }
// Callers pass the byte as unsigned char. Values from 128 to 255 then fall outside is_char and are
// neither control nor token characters.
bool httprtsp_message_format::is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

void httprtsp_message_format::reset() {
    release_room();
    state_ = message_start;
    line_.clear();
    // Drops the reader's own share only; whoever took the finished message keeps it.
    msg.reset();
    // The status for refusals that set nothing more exact, such as 413, 503 or 505.
    failure_status = 400;
    continue_expected = false;
    folding_ = false;
    empty_lines_ = 0;
    empty_line_cr_ = false;
}

message_format::phase httprtsp_message_format::reading_phase() const {
    if (state_ == message_start) return phase::idle;
    // Rests on the order of the states: those of the start line and the headers must come before
    // sized_body, those of the body from it on. Leading empty lines leave the state at
    // message_start and so still count as idle.
    return state_ < sized_body ? phase::head : phase::body;
}

message::buffers httprtsp_message_format::format(std::shared_ptr<const message> m) { return m->to_buffers(); }

bool httprtsp_message_format::interpret_start_line() {
    auto fields = split_fields(line_);
    if (begins_with(line_, "HTTP/") || begins_with(line_, "RTSP/")) {
        // Only the protocol and the status are kept: "HTTP/1.1 200 OK" gives "200" as fields[1],
        // and the reason text, which may be absent, is not read.
        if (fields.size() < 2) return false;
        auto r = std::make_shared<reply>();
        r->protocol = fields[0];
        try {
            r->status_code = boost::lexical_cast<std::int32_t>(fields[1]);
        } catch (const boost::bad_lexical_cast&) {
            return false;
        }
        msg = r;
        request_ = false;
        return true;
    }
    // A request needs a method, a target and a protocol; an empty field (a doubled
    // space) would shift the target into the protocol of every reply. The one empty
    // target taken is "METHOD  PROTOCOL" exactly: a source's ANNOUNCE carries none.
    if (fields.size() < 3 || fields[0].empty() || (fields[1].empty() && fields.size() != 3) ||
        !(begins_with(fields[2], "HTTP/") || begins_with(fields[2], "RTSP/")))
        return false;
    // msg is set before the version is tested, so the method, target and protocol can still be
    // read from it after a refusal.
    auto r = std::make_shared<request>(fields[0], fields[1], fields[2]);
    r->headers.clear();  // exactly the headers received
    msg = r;
    request_ = true;
    // A malformed version keeps status 400, a well-formed one that is not supported gets 505:
    // "HTTP/x.1" is the first case, "HTTP/2.0" the second.
    if (!well_formed_version(fields[2])) return false;
    if (!supported_version(fields[2])) {
        // Answered in a version we speak: echoing the peer's would claim to speak it.
        failure_status = 505;
        return false;
    }
    return true;
}

// "HTTP/" or "RTSP/", a digit, ".", a digit.
bool httprtsp_message_format::well_formed_version(const std::string& protocol) {
    // interpret_start_line has already matched the first five characters, so only the last three
    // need a test: in "RTSP/1.0" these are "1", "." and "0".
    return protocol.size() == 8 && is_digit(static_cast<unsigned char>(protocol[5])) && protocol[6] == '.' &&
           is_digit(static_cast<unsigned char>(protocol[7]));
}

// RTSP/1.1 is what the paired devices' Bayeux transport writes on the web port.
bool httprtsp_message_format::supported_version(const std::string& protocol) {
    return protocol == "HTTP/1.1" || protocol == "HTTP/1.0" || protocol == "RTSP/1.0" || protocol == "RTSP/1.1";
}

std::string httprtsp_message_format::answer_version(const std::string& protocol) {
    // "HTTP/2.0" is answered as HTTP/1.1 and "RTSP/2.0" as RTSP/1.0. Text of neither kind falls to
    // HTTP/1.1.
    if (supported_version(protocol)) return protocol;
    return begins_with(protocol, "RTSP/") ? "RTSP/1.0" : "HTTP/1.1";
}

bool httprtsp_message_format::is_upload() const {
    // The cast gives null for a reply. The target has to match as a whole, so one with a query
    // string added is no upload, and the content type is compared with its capitals as they stand.
    auto r = std::dynamic_pointer_cast<request>(msg);
    if (!r || upload_target.empty() || !begins_with(r->protocol, "HTTP/") || r->method != "POST" ||
        r->uri != upload_target)
        return false;
    auto ct = r->find_header(header::content_type);
    return ct != r->headers.end() && begins_with(ct->second, "multipart/form-data; boundary=");
}

// The value just read ends at its CR: trailing white space is not part of it.
void httprtsp_message_format::add_field() {
    while (!value_.empty() && is_ows(static_cast<unsigned char>(value_.back()))) value_.pop_back();
    if (folding_) {
        // A continuation line of a reply: joined to the header it continues by one space.
        if (!value_.empty()) last_header_->second += " " + value_;
        folding_ = false;
    } else if (!name_.empty()) {
        // A multimap does not move its entries when others are added, so this iterator stays valid
        // and a folded line can append to the value through it.
        last_header_ = msg->headers.emplace(message::lower(name_), value_);
    }
    name_.clear();
    value_.clear();
}

// A max_body of 0 stands for the general HTTP limit, not for a ban on bodies.
std::size_t httprtsp_message_format::body_limit() const { return max_body ? max_body : limits::http_max_body; }

tribool httprtsp_message_format::end_of_headers() {
    if (!msg) return false;
    // Framing that two readers could take differently is refused: one coding, exactly
    // "chunked", never with a length; several lengths only when they agree.
    const auto te = msg->headers.equal_range("transfer-encoding");
    const auto cl = msg->headers.equal_range("content-length");
    if (te.first != te.second) {
        // Three refusals in one test: a second Transfer-Encoding entry, a Content-Length beside
        // it, and another coding. "gzip, chunked" fails too, as the value has to be the one word.
        if (std::next(te.first) != te.second || cl.first != cl.second || message::lower(te.first->second) != "chunked") {
            RV_LOG_CAT_LIMITED(cat, 3, "Ambiguous or unsupported message framing (Transfer-Encoding: %s).\n",
                       te.first->second.c_str());
            return false;
        }
        chunked_ = true;
        chunk_cr_ = false;
        chunk_framing_ = 0;
        msg->body = std::make_shared<std::vector<char>>();
        // value_ held header values so far; from here on it collects the chunk-size line.
        value_.clear();
        state_ = chunk_size_line;
        continue_expected = wants_continue(*msg, request_);
        return indeterminate;
    }
    // The texts are compared, not the numbers: "5" twice passes and counts once, while "5" with
    // "05" is refused.
    for (auto it = cl.first; it != cl.second; ++it) {
        // Digits only: a sign that this reader would skip is refused by others.
        if (!it->second.empty() && it->second[0] == '+') {
            RV_LOG_CAT_LIMITED(cat, 3, "Content-Length with a sign.\n");
            return false;
        }
        if (it->second != cl.first->second) {
            RV_LOG_CAT_LIMITED(cat, 3, "Conflicting Content-Length values.\n");
            return false;
        }
    }
    chunked_ = false;
    try {
        remaining_ = msg->content_length();
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    // A message without Content-Length also comes here with 0 and is complete at its blank line.
    if (remaining_ == 0) return true;
    if (remaining_ < 0) {
        RV_LOG_CAT_LIMITED(cat, 3, "Could not allocate enough memory (%u) for message body.\n",
                   static_cast<unsigned>(remaining_));
        return false;
    }
    if (static_cast<std::size_t>(remaining_) > body_limit()) {
        RV_LOG_CAT_LIMITED(cat, 3, "Message body of %d bytes is over the limit of %zu.\n", remaining_,
                   body_limit());
        failure_status = 413;
        return false;
    }
    msg->body = std::make_shared<std::vector<char>>();
    // make_room reads msg->body, which is why the vector is made first. An upload starts with room
    // for at most 16384 bytes, other bodies with up to their announced length.
    if (!make_room(is_upload() ? 16384 : static_cast<std::size_t>(remaining_))) return false;
    state_ = sized_body;
    continue_expected = wants_continue(*msg, request_);
    return indeterminate;
}

bool httprtsp_message_format::count_framing() {
    // The counter goes up before the comparison, so the present byte is included, and it runs on
    // from chunk to chunk. With a limit of 1000, 900 data bytes and 100 framing bytes pass, and
    // the next framing byte is refused.
    if (msg->body->size() + ++chunk_framing_ <= body_limit()) return true;
    RV_LOG_CAT_LIMITED(cat, 3, "Chunked body with its framing over the limit of %zu.\n", body_limit());
    failure_status = 413;
    return false;
}

tribool httprtsp_message_format::read_chunk_size() {
    // Hex digits, optional white space, then the end or an extension after ";".
    std::size_t i = 0;
    std::int64_t size = 0;
    for (; i < value_.size() && is_hex(static_cast<unsigned char>(value_[i])); ++i) {
        size = size * 16 + hex_value(static_cast<unsigned char>(value_[i]));
        // Testing after each digit keeps size small enough for 64 bits however many digits come,
        // and makes the later cast to 32 bits exact. "1a;x" gives 1 * 16 + 10 = 26 and stops at
        // the ";".
        if (size > INT32_MAX) return false;
    }
    if (i == 0) return false;
    while (i < value_.size() && is_ows(static_cast<unsigned char>(value_[i]))) ++i;
    if (i < value_.size() && value_[i] != ';') return false;
    if (size == 0) {
        trailer_line_ = false;
        trailer_bytes_ = 0;
        state_ = last_chunk;
        return indeterminate;
    }
    // A chunk is refused on its announced size, before any of its data is stored.
    if (msg->body->size() + chunk_framing_ + static_cast<std::size_t>(size) > body_limit()) {
        RV_LOG_CAT_LIMITED(cat, 3, "Chunked body over the limit of %zu.\n", body_limit());
        failure_status = 413;
        return false;
    }
    value_.clear();
    remaining_ = static_cast<std::int32_t>(size);
    chunk_cr_ = false;
    state_ = chunk_body;
    return indeterminate;
}

// Takes one byte through the states: start line, header lines, blank line, then a sized body or
// chunks. A case either keeps the state, sets the next one or refuses, so input may be cut at any
// byte.
tribool httprtsp_message_format::consume(char ch) {
    const int c = static_cast<unsigned char>(ch);
    // Relies on the order of the states from line_start to blank_line_lf. The count starts at 0
    // after the line end of the start line, which has a limit of its own.
    if (state_ >= line_start && state_ <= blank_line_lf && ++header_bytes_ > limits::http_max_header_section) {
        RV_LOG_CAT_LIMITED(cat, 3, "Header section over the limit of %zu bytes.\n", limits::http_max_header_section);
        return false;
    }
    switch (state_) {
        case message_start:
            // An empty line or two before the start line are no message (RFC 9112 2.2).
            if (c == '\r') {
                // A CR has to be followed by its LF, so a second CR is refused; a lone LF counts
                // as an empty line as well.
                if (empty_line_cr_ || empty_lines_ >= limits::http_leading_empty_lines_max) return false;
                empty_line_cr_ = true;
                return indeterminate;
            }
            if (c == '\n') {
                if (empty_lines_ >= limits::http_leading_empty_lines_max) return false;
                ++empty_lines_;
                empty_line_cr_ = false;
                return indeterminate;
            }
            if (empty_line_cr_ || !is_token(c)) return false;
            line_.assign(1, ch);
            state_ = start_line;
            return indeterminate;
        case start_line:
            if (c == '\r') {
                state_ = start_line_lf;
                // The start line is interpreted at its CR, so a refusal does not wait for the
                // headers. A line of at most five characters is passed over here and refused on
                // the next line, where msg is found to be null.
                if (line_.size() > 5 && !interpret_start_line()) return false;
                return indeterminate;
            }
            // Only printable ASCII gets into line_, so of the delimiters only the space can reach
            // split_fields.
            if (c < 32 || c > 126) return false;
            if (line_.size() >= limits::http_max_start_line) {
                RV_LOG_CAT_LIMITED(cat, 3, "Start line over the limit of %zu bytes.\n", limits::http_max_start_line);
                return false;
            }
            line_.push_back(ch);
            return indeterminate;
        case start_line_lf:
            if (c != '\n') return false;
            header_bytes_ = 0;
            state_ = line_start;
            return indeterminate;
        case line_start:
            if (c == '\r') {
                state_ = blank_line_lf;
                return indeterminate;
            }
            if (!msg) return false;
            // White space before the first header has nothing to continue. It goes on to the token
            // test below and is refused there.
            if (is_ows(c) && !msg->headers.empty()) {
                // An obsolete line folding: a request with one is refused (a server in
                // front of us may have read it otherwise); a reply's continues its header.
                if (request_) {
                    RV_LOG_CAT_LIMITED(cat, 3, "Folded header line in a request.\n");
                    return false;
                }
                name_.clear();
                value_.clear();
                folding_ = true;
                state_ = folded_value;
                return indeterminate;
            }
            if (!is_token(c)) return false;
            name_.assign(1, ch);
            value_.clear();
            state_ = field_name;
            return indeterminate;
        case folded_value:
            if (is_ows(c)) return indeterminate;
            if (c == '\r') {
                // A folded line of nothing but white space adds nothing. Without clearing
                // folding_, the next header would be appended to this one instead of being stored.
                folding_ = false;
                state_ = header_lf;
                return indeterminate;
            }
            if (is_ctl(c)) return false;
            value_.push_back(ch);
            state_ = field_value;
            return indeterminate;
        case field_name:
            if (c == ':') {
                state_ = before_value;
                return indeterminate;
            }
            if (!is_token(c)) return false;
            name_.push_back(ch);
            return indeterminate;
        case before_value:
            // Optional white space before the value (none at all, spaces or tabs).
            if (is_ows(c)) return indeterminate;
            // This byte already belongs to the value, or is the CR of an empty one, so it has to
            // run through field_value as well.
            state_ = field_value;
            [[fallthrough]];
        case field_value:
            if (c == '\r') {
                // Tested before the header is stored, so exactly http_max_header_count of them
                // fit. A folded line makes no new entry and is not counted.
                if (!folding_ && msg->headers.size() >= limits::http_max_header_count) {
                    RV_LOG_CAT_LIMITED(cat, 3, "More than %zu headers.\n", limits::http_max_header_count);
                    return false;
                }
                add_field();
                state_ = header_lf;
                return indeterminate;
            }
            // A LF without its CR is a control character and ends here, so a header line has to
            // end in CR LF.
            if (is_ctl(c) && c != '\t') return false;
            value_.push_back(ch);
            return indeterminate;
        case header_lf:
            if (c != '\n') return false;
            state_ = line_start;
            return indeterminate;
        case blank_line_lf:
            if (c != '\n') return false;
            return end_of_headers();
        case sized_body:
            // The size so far plus remaining_ is the announced length at every byte, so make_room
            // does not plan beyond it.
            if (!make_room(msg->body->size() + static_cast<std::size_t>(remaining_))) return false;
            msg->body->push_back(ch);
            // remaining_ is above 0 on entry, since end_of_headers finishes a message of length 0
            // itself.
            return --remaining_ == 0 ? tribool(true) : tribool(indeterminate);
        case chunk_size_line:
            // The framing counts toward the body's limit: a body of tiny chunks with long
            // extensions cannot make the reader take far more than the limit.
            if (!count_framing()) return false;
            if (c == '\n') return read_chunk_size();
            if (c == '\r') return indeterminate;
            if (value_.size() >= limits::http_max_chunk_line) {
                RV_LOG_CAT_LIMITED(cat, 3, "Chunk-size line over the limit of %zu bytes.\n", limits::http_max_chunk_line);
                return false;
            }
            value_.push_back(ch);
            return indeterminate;
        case chunk_body:
            if (remaining_ > 0) {
                // The full length of a chunked body is not known, so growth sets the target from
                // what has arrived and what is left of this chunk.
                if (!make_room(growth(msg->body->size(), static_cast<std::size_t>(remaining_), body_limit())))
                    return false;
                msg->body->push_back(ch);
                --remaining_;
                return indeterminate;
            }
            // When the data is complete the state stays chunk_body for its line end, whose bytes
            // count as framing.
            if (!count_framing()) return false;
            // The data ends with its line end and nothing else.
            if (c == '\r' && !chunk_cr_) {
                chunk_cr_ = true;
                return indeterminate;
            }
            if (c != '\n') return false;
            state_ = chunk_size_line;
            return indeterminate;
        case last_chunk:
            // Trailer lines are read and dropped; the empty line ends the message.
            if (c == '\n') {
                // trailer_line_ tells whether the present line has had any content. After the size
                // line "0", a bare CR LF therefore ends the message at once.
                if (!trailer_line_) return true;
                trailer_line_ = false;
                return indeterminate;
            }
            if (c == '\r') return indeterminate;
            if (++trailer_bytes_ > limits::http_max_header_section) {
                RV_LOG_CAT_LIMITED(cat, 3, "Trailer over the limit of %zu bytes.\n", limits::http_max_header_section);
                return false;
            }
            trailer_line_ = true;
            return indeterminate;
        default:
            return false;
    }
}

// --- WebSocket -------------------------------------------------------------

namespace {

// The opcodes of data frames; those of control frames come from websocket_frame. The binary one is
// named only to be refused.
enum : unsigned char { op_continuation = 0x0, op_text = 0x1, op_binary = 0x2 };

// The frame header of a payload of length bytes, unmasked.
std::string frame_header(unsigned char first, std::uint64_t length) {
    // Up to 125 the length fits into the second byte; 126 there announces two length bytes and 127
    // eight, the most significant first. A length of 300 gives 126, 0x01, 0x2c. The mask bit stays
    // 0, as a server sends its frames unmasked.
    std::string head(1, static_cast<char>(first));
    if (length <= 125) {
        head.push_back(static_cast<char>(length));
    } else if (length <= 65535) {
        head.push_back(126);
        head.push_back(static_cast<char>(length >> 8));
        head.push_back(static_cast<char>(length & 0xff));
    } else {
        head.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return head;
}

// XORs size bytes at out with the masking key, starting at key byte `phase`.
void unmask(char* out, std::size_t size, const unsigned char key[4], std::size_t phase) {
    // The key is repeated to eight bytes from phase on: phase 3 gives key bytes 3 0 1 2 3 0 1 2.
    // Eight is a multiple of four, so the same word fits at every step. XOR works on each byte
    // alone, so the byte order of the host does not matter, and memcpy allows unaligned data.
    unsigned char rotated[8];
    for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(phase + i) % 4];
    std::uint64_t wide;
    std::memcpy(&wide, rotated, sizeof wide);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, out + i, sizeof word);
        word ^= wide;
        std::memcpy(out + i, &word, sizeof word);
    }
    // i is a multiple of 8 when this loop starts, so i % 8 goes on with the right key byte.
    for (; i < size; ++i) out[i] = static_cast<char>(out[i] ^ rotated[i % 8]);
}

// The close frame that answers a refusal, by the refusal's status.
const std::string& refusal_close(int status) {
    // The frames are static because format hands out a buffer that points into them and has to
    // stay valid until it is written.
    static const std::string policy = frame_header(0x88, 2) + "\x03\xf0";   // 1008
    static const std::string internal = frame_header(0x88, 2) + "\x03\xf3"; // 1011
    static const std::string later = frame_header(0x88, 2) + "\x03\xf5";    // 1013
    // Tested first, as this status is over 500 too. Of the others, 500 gives the internal close
    // code and 404 the policy one.
    if (status == reply::service_unavailable) return later;
    return status >= 500 ? internal : policy;
}

bool is_refusal(const message& m) {
    auto r = dynamic_cast<const reply*>(&m);
    return r && r->status_code >= 400;
}

}  // namespace

bool websocket_close::valid_on_wire(std::uint16_t code) {
    // Refuses among others 999, 1015 to 2999 and 5000. 1005 and 1006 only report locally that no
    // code came or that the connection broke off, so a frame may not carry them.
    return (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
           (code >= 3000 && code <= 4999);
}

websocket_frame::websocket_frame(opcode_type opcode, const std::string& payload) : opcode_(opcode) {
    // 0x80 marks the frame as the last of its message, so the payload always goes out
    // unfragmented. body then holds the frame header as well, and its size counts both.
    const std::string whole = frame_header(0x80 | opcode, payload.size()) + payload;
    body = std::make_shared<std::vector<char>>(whole.begin(), whole.end());
}

websocket_text::websocket_text(std::string framed) : bytes_(std::move(framed)) {
    // The caller leaves head_room bytes free in front of the text. A shorter string is padded to
    // that size and becomes an empty text.
    if (bytes_.size() < head_room) bytes_.insert(0, head_room - bytes_.size(), '\0');
    const std::string head = frame_header(0x81, bytes_.size() - head_room);
    // The frame header is written right up against the text, so that both go out as one piece
    // without moving the text. For 200 bytes of text it takes 4 bytes, and start_ is head_room -
    // 4.
    start_ = head_room - head.size();
    bytes_.replace(start_, head.size(), head);
}

message::buffers websocket_text::to_buffers() const {
    // Points into bytes_, so the message must outlive the write. The unused room before start_ is
    // not sent.
    return {boost::asio::buffer(bytes_.data() + start_, bytes_.size() - start_)};
}

std::string websocket_text::to_string() const {
    return "websocket text, " + std::to_string(bytes_.size() - head_room) + " bytes";
}

std::shared_ptr<websocket_frame> websocket_frame::closing(std::uint16_t code) {
    std::string payload;
    // A code of 0 gives a close frame without a payload. 1002 becomes the bytes 0x03 0xea.
    if (code) {
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xff));
    }
    return std::make_shared<websocket_frame>(close_frame, payload);
}

message::buffers websocket_frame::to_buffers() const { return {boost::asio::buffer(*body)}; }

std::string websocket_frame::to_string() const {
    return "websocket frame, opcode " + std::to_string(static_cast<unsigned>(opcode_)) + ", " +
           std::to_string(body->size()) + " bytes";
}

websocket_message_format::websocket_message_format() { reset(); }

void websocket_message_format::reset() {
    release_room();
    failure_status = 400;
    state_ = frame_start;
    auto r = std::make_shared<request>();
    r->body = std::make_shared<std::vector<char>>();
    // The payload code uses msg->body without testing it, so a message with an empty body has to
    // be there from the start. That is why the constructor calls reset.
    msg = r;
    extended_length_ = 0;
    in_message_ = false;
    control_.clear();
    answer.reset();
    closed_by_peer = false;
}

tribool websocket_message_format::fail(std::uint16_t code, const char* why) {
    // closed_by_peer stays false here, which tells this close from one the peer began, although
    // both leave a frame in answer and return false.
    RV_LOG_CAT_LIMITED(cat, 4, "WebSocket session closed with %u: %s.\n", static_cast<unsigned>(code), why);
    answer = websocket_frame::closing(code);
    return false;
}

tribool websocket_message_format::end_of_length(std::uint64_t length) {
    if (!is_control()) {
        const std::size_t have = msg->body->size();
        // Earlier fragments count too: with a limit of 1000 and 700 bytes held, a frame of 301 is
        // refused. The body is kept within the limit, so the subtraction cannot wrap, whereas have
        // + length could with a 64-bit length.
        if (length > limits::websocket_max_message - have)
            return fail(websocket_close::too_big, "message over the size limit");
        if (length && !make_room(growth(have, static_cast<std::size_t>(length), limits::websocket_max_message)))
            return fail(websocket_close::try_again_later, "buffered bodies over the budget");
    }
    remaining_ = length;
    // The masking key starts again at its first byte with each frame, even inside a fragmented
    // message.
    frame_position_ = 0;
    control_.clear();
    state_ = frame_masking_key;
    return indeterminate;
}

tribool websocket_message_format::close_received() {
    std::uint16_t code = 0;
    if (control_.size() == 1) return fail(websocket_close::protocol_error, "close frame of one byte");
    // The payload is either empty or begins with a two-byte code, the high byte first: 0x03 0xe8
    // is 1000. An empty one leaves code at 0 and is answered by an empty close frame.
    if (control_.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                          static_cast<unsigned char>(control_[1]));
        if (!websocket_close::valid_on_wire(code))
            return fail(websocket_close::protocol_error, "close code not allowed on the wire");
        if (!tools::valid_utf8(control_.data() + 2, control_.size() - 2))
            return fail(websocket_close::invalid_data, "close reason is not UTF-8");
    }
    // The peer's code goes back to it; what it sent of a message is dropped.
    answer = websocket_frame::closing(code);
    closed_by_peer = true;
    return false;
}

tribool websocket_message_format::end_of_frame() {
    // Set before the opcode is looked at, because a ping, a pong or an unfinished fragment is
    // followed by another frame.
    state_ = frame_start;
    switch (opcode_) {
        case websocket_frame::ping_frame:
            // The pong returns the ping's payload. Since control_ is apart from msg->body, a
            // message under way goes on unharmed, hence indeterminate although answer is set.
            answer = std::make_shared<websocket_frame>(websocket_frame::pong_frame, control_);
            return indeterminate;
        case websocket_frame::pong_frame:
            return indeterminate;
        case websocket_frame::close_frame:
            return close_received();
        default:
            break;
    }
    if (!fin_) {
        in_message_ = true;
        return indeterminate;
    }
    in_message_ = false;
    const auto& body = *msg->body;
    // Checked on the whole message, because a fragment may end in the middle of a character of
    // several bytes.
    if (!tools::valid_utf8(body.data(), body.size())) return fail(websocket_close::invalid_data, "text is not UTF-8");
    return true;
}

tribool websocket_message_format::consume(char ch) {
    // A frame goes through first byte, length, extended length if announced, masking key and
    // payload; an empty payload skips the last state.
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
        case frame_start:
            // 0x81 means the last frame of a message, with opcode 1 for text; 0x01 is the same
            // with more fragments to come.
            fin_ = (c & 0x80) != 0;
            opcode_ = c & 0x0f;
            // No extension is ever agreed, so no reserved bit has a meaning.
            if (c & 0x70) return fail(websocket_close::protocol_error, "reserved bits set");
            switch (opcode_) {
                case op_continuation:
                    // in_message_ is true from an unfinished text frame until a data frame with
                    // the final bit ends it. Control frames leave it alone and so may stand
                    // between two fragments.
                    if (!in_message_) return fail(websocket_close::protocol_error, "continuation outside a message");
                    break;
                case op_text:
                    if (in_message_) return fail(websocket_close::protocol_error, "new message inside a fragmented one");
                    break;
                case op_binary:
                    // Bayeux messages are JSON text.
                    return fail(websocket_close::protocol_error, "binary frame");
                case websocket_frame::close_frame:
                case websocket_frame::ping_frame:
                case websocket_frame::pong_frame:
                    if (!fin_) return fail(websocket_close::protocol_error, "fragmented control frame");
                    break;
                default:
                    return fail(websocket_close::protocol_error, "reserved opcode");
            }
            state_ = frame_length;
            return indeterminate;
        case frame_length:
            // Every frame of a client is masked, so that a peer cannot choose the bytes an
            // intermediary between us sees.
            if (!(c & 0x80)) return fail(websocket_close::protocol_error, "unmasked client frame");
            masking_key_count_ = 0;
            extended_length_count_ = 0;
            extended_length_ = 0;
            short_length_ = c & 0x7f;
            // Control frames therefore never reach the extended length, and control_ stays small
            // enough to do without the budget.
            if (is_control() && short_length_ > 125)
                return fail(websocket_close::protocol_error, "control frame over 125 bytes");
            if (short_length_ == 126 || short_length_ == 127) {
                state_ = frame_extended_length;
                return indeterminate;
            }
            return end_of_length(short_length_);
        case frame_extended_length:
            if (short_length_ == 127 && extended_length_count_ == 0 && (c & 0x80))
                return fail(websocket_close::protocol_error, "64-bit length with its top bit set");
            // The most significant byte comes first: 0x01 and then 0x2c give 1 * 256 + 44 = 300.
            extended_length_ = (extended_length_ << 8) | c;
            ++extended_length_count_;
            if (extended_length_count_ < (short_length_ == 126 ? 2 : 8)) return indeterminate;
            return end_of_length(extended_length_);
        case frame_masking_key:
            masking_key_[masking_key_count_++] = c;
            if (masking_key_count_ < 4) return indeterminate;
            // An empty frame has to end with its last key byte, as the payload state would wait
            // for a byte that does not belong to it.
            if (remaining_ == 0) return end_of_frame();
            state_ = frame_payload;
            return indeterminate;
        case frame_payload: {
            // frame_position_ counts the payload bytes of this frame, so the byte at position 5 is
            // unmasked with key byte 1.
            const char out = static_cast<char>(c ^ masking_key_[frame_position_++ % 4]);
            if (is_control()) {
                control_.push_back(out);
            } else {
                auto& body = *msg->body;
                // remaining_ still includes the present byte, so the target is above the present
                // size, as make_room needs.
                if (!make_room(growth(body.size(), static_cast<std::size_t>(remaining_), limits::websocket_max_message)))
                    return fail(websocket_close::try_again_later, "buffered bodies over the budget");
                body.push_back(out);
            }
            return --remaining_ == 0 ? end_of_frame() : tribool(indeterminate);
        }
        default:
            return false;
    }
}

tribool websocket_message_format::consume_some(const char* data, std::size_t size, std::size_t& used) {
    // Only the payload of data frames is taken in bulk. Frame headers and control payloads are
    // short and go through consume byte by byte.
    if (state_ != frame_payload || is_control()) {
        used = 1;
        return consume(*data);
    }
    auto& body = *msg->body;
    // The room grows in steps as the payload arrives (see make_room): take what fits now.
    if (!make_room(body.size() + static_cast<std::size_t>(remaining_)))
        return fail(websocket_close::try_again_later, "buffered bodies over the budget");
    // Bounded by the bytes at hand, the end of the frame and the spare capacity: with 4096 at
    // hand, 1000 left and 600 free it takes 600 and reports that in used. make_room has left at
    // least one byte free, so a call always gets on. Within the capacity the insert does not
    // reallocate.
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({size, remaining_, body.capacity() - body.size()}));
    const std::size_t at = body.size();
    body.insert(body.end(), data, data + take);
    // Unmasked after the copy, so the input stays as it was. The phase has to be taken before
    // frame_position_ moves on: after 5 bytes of the frame the next piece starts at key byte 1.
    unmask(body.data() + at, take, masking_key_, static_cast<std::size_t>(frame_position_ % 4));
    frame_position_ += take;
    remaining_ -= take;
    used = take;
    return remaining_ == 0 ? end_of_frame() : tribool(indeterminate);
}

bool websocket_message_format::ends_session(const message& m) {
    // A refusal ends the session like a close frame, since format turns it into one.
    if (auto frame = dynamic_cast<const websocket_frame*>(&m)) return frame->opcode() == websocket_frame::close_frame;
    return is_refusal(m);
}

message::buffers websocket_message_format::format(std::shared_ptr<const message> m) {
    // These two kinds already carry their frame header and would get a second one below.
    if (dynamic_cast<const websocket_frame*>(m.get()) || dynamic_cast<const websocket_text*>(m.get()))
        return m->to_buffers();
    if (is_refusal(*m)) return {boost::asio::buffer(refusal_close(static_cast<const reply&>(*m).status_code))};
    message::buffers out;
    // A message without a body gives no buffers, so nothing is sent for it, not even an empty
    // frame.
    if (!m->body) return out;
    auto& body = *m->body;
    const std::string head = frame_header(0x81, body.size());
    // The header goes into the message's own body, so a message may be formatted only once, and
    // its vector must not be shared with another one still to be formatted. The buffer is made
    // afterwards because the insert may move the data.
    body.insert(body.begin(), head.begin(), head.end());
    out.emplace_back(boost::asio::buffer(body.data(), body.size()));
    return out;
}

}  // namespace httprtsp
