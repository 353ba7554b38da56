#pragma once
// Helpers shared by the wire-format tests: the wire form of a message as one string, and
// a reader driver that feeds bytes the way the connection does.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/logic/tribool.hpp>

#include "httprtsp/message_format.h"
#include "httprtsp/reply.h"
#include "httprtsp/request.h"

namespace test {

inline std::string wire(const httprtsp::message::buffers& bufs) {
    std::string out;
    for (const auto& b : bufs) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

inline std::string wire(const httprtsp::message& m) { return wire(m.to_buffers()); }

// A stable description of a parsed message, for comparing results.
inline std::string describe(const std::shared_ptr<httprtsp::message>& m) {
    if (!m) return "none";
    std::string d;
    if (auto r = std::dynamic_pointer_cast<httprtsp::request>(m))
        d = "request " + r->method + "|" + r->uri + "|" + r->protocol;
    else if (auto p = std::dynamic_pointer_cast<httprtsp::reply>(m))
        d = "reply " + p->protocol + "|" + std::to_string(p->status_code);
    for (const auto& h : m->headers) d += "|" + h.first + "=" + h.second;
    if (m->body) d += "|body=" + std::string(m->body->begin(), m->body->end());
    return d;
}

// Feeds the pieces in order, each as one read (the format takes a byte or a run at a
// time), taking the message and resetting after each true or false result, as the
// connection does. Results: "ok <describe>" or "bad".
inline std::vector<std::string> feed(httprtsp::message_format& f, const std::vector<std::string>& pieces) {
    std::vector<std::string> results;
    for (const auto& piece : pieces) {
        for (std::size_t i = 0; i < piece.size();) {
            std::size_t used = 1;
            boost::logic::tribool r = f.consume_some(piece.data() + i, piece.size() - i, used);
            i += used;
            if (boost::logic::indeterminate(r)) continue;
            results.push_back(r ? "ok " + describe(f.msg) : "bad");
            f.reset();
        }
    }
    return results;
}

}  // namespace test
