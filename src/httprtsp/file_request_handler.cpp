#include "httprtsp/file_request_handler.h"

#include <fstream>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "httprtsp/chunk.h"
#include "httprtsp/command.h"
#include "httprtsp/header.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace fs = boost::filesystem;
namespace limits = tools::limits;

namespace {

bool begins_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

void answer(const std::shared_ptr<connection>& conn, const request& req, reply::status_type code) {
    auto r = std::make_shared<reply>(req);
    r->status(code, true);
    conn->send_message(r);
}

// A piece of an identity-coded body: only the bytes go out. The last one ends the
// connection, which is how an HTTP/1.0 body without chunking ends.
class raw_piece : public message {
public:
    explicit raw_piece(bool last) : last_(last) {}
    buffers to_buffers() const override {
        buffers out;
        if (body) out.emplace_back(boost::asio::buffer(body->data(), body->size()));
        return out;
    }
    std::string to_string() const override { return "raw piece of " + std::to_string(body ? body->size() : 0); }
    bool keep_alive() const override { return !last_; }

private:
    bool last_;
};

// The header of an identity-coded body must not close the connection before the body.
class body_head : public reply {
public:
    explicit body_head(const request& req) : reply(req) {}
    bool keep_alive() const override { return true; }
};

// Reads the next piece when an earlier one has been written, so that at most a few
// pieces per file wait in the connection's queue. Until the last piece is queued the
// connection's later requests wait, so that their replies cannot come between pieces.
class file_streamer : public std::enable_shared_from_this<file_streamer> {
public:
    file_streamer(std::shared_ptr<connection> conn, const std::string& path, std::uintmax_t size, bool chunked,
                  bool without_last_chunk)
        : conn_(std::move(conn)), path_(path), in_(path, std::ios::binary), remaining_(size), chunked_(chunked),
          without_last_chunk_(without_last_chunk) {}

    ~file_streamer() {
        try {
            release();
        } catch (...) {
        }
    }

    void start() {
        std::lock_guard<std::mutex> l(lock_);
        if (remaining_ == 0) {
            finish();
            return;
        }
        for (int i = 0; i < limits::file_pieces_ahead && remaining_ > 0 && !failed_; ++i) send_piece();
        if (remaining_ > 0 && !failed_) {
            holding_ = true;
            conn_->hold_requests();
        }
    }

private:
    // Under the lock.
    void send_piece() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(remaining_, limits::file_piece_size));
        auto data = std::make_shared<std::vector<char>>(n);
        in_.read(data->data(), static_cast<std::streamsize>(n));
        if (!in_ || static_cast<std::size_t>(in_.gcount()) != n) {
            // The reply header is already out: end the connection without the last chunk
            // (or short of Content-Length) so that the client sees a broken transfer.
            RV_LOG(3, "read error on %s: the transfer is cut off\n", path_.c_str());
            failed_ = true;
            conn_->close();
            release();
            return;
        }
        remaining_ -= n;
        const bool last = remaining_ == 0;
        std::shared_ptr<message> piece;
        if (chunked_)
            piece = std::make_shared<chunk>();
        else
            piece = std::make_shared<raw_piece>(last);
        piece->content(data);
        if (last) {
            conn_->send_message(piece);
            finish();
            release();
            return;
        }
        auto self = shared_from_this();
        conn_->send_message(piece, [self] { self->written(); });
    }

    void written() {
        std::lock_guard<std::mutex> l(lock_);
        if (remaining_ == 0 || failed_) return;
        try {
            send_piece();
        } catch (const std::exception& e) {
            failed_ = true;  // the connection closed meanwhile
            RV_LOG(7, "file transfer of %s ended: %s\n", path_.c_str(), e.what());
            release();
        }
    }

    void release() {
        if (!holding_) return;
        holding_ = false;
        conn_->release_requests();
    }

    void finish() {
        if (chunked_ && !without_last_chunk_) conn_->send_message(std::make_shared<chunk>());
    }

    std::shared_ptr<connection> conn_;
    std::string path_;
    std::ifstream in_;
    std::uintmax_t remaining_;
    bool chunked_;
    bool without_last_chunk_;
    bool failed_ = false;
    bool holding_ = false;  // the connection's later requests wait for this transfer
    std::mutex lock_;
};

void stream(const std::shared_ptr<connection>& conn, const std::string& file_path, bool chunked,
            bool without_last_chunk) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) return;
    const std::uintmax_t size = fs::file_size(file_path, ec);
    if (ec) return;
    std::make_shared<file_streamer>(conn, file_path, size, chunked, without_last_chunk)->start();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A request path with its %-escapes decoded ("+" stays itself in a path); false for a
// malformed escape or an escaped NUL, which the file system would cut the name at.
bool decode_path(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return false;
        const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// True when the file that path names (after every symlink) lies inside root.
bool inside(const std::string& root, const std::string& path) {
    boost::system::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return true;  // nothing there: answered 404 later
    auto r = real_root.begin();
    auto p = real.begin();
    for (; r != real_root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}

}  // namespace

file_request_handler::file_request_handler(const std::string& root) : root_(root) {}

void file_request_handler::handle_request(std::shared_ptr<connection> conn, std::shared_ptr<const request> req) {
    if (!req) return;
    if (!begins_with(req->protocol, "HTTP/")) return answer(conn, *req, reply::bad_request);
    if (req->method != command::get) return answer(conn, *req, reply::forbidden);
    const std::string target_path = uri(req->uri).path;
    // The root is a plain text prefix: the decoded path must start with "/" and have no
    // ".." segment, and what it names must not lead out of the root through a symlink.
    std::string path;
    if (!decode_path(target_path, path) || path.empty() || path[0] != '/')
        return answer(conn, *req, reply::bad_request);
    for (std::size_t start = 0; start != std::string::npos;) {
        auto end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return answer(conn, *req, reply::bad_request);
        start = end == std::string::npos ? end : end + 1;
    }
    // A folder named with its final "/" is served by its index page.
    if (path.back() == '/') path += "index.html";
    const std::string full = root_ + path;
    if (!inside(root_, full)) {
        RV_LOG(4, "refused %s: it leads out of the web root\n", target_path.c_str());
        return answer(conn, *req, reply::forbidden);
    }
    boost::system::error_code ec;
    if (fs::is_directory(full, ec)) {
        auto r = std::make_shared<reply>(*req);
        r->status(reply::moved_permanently, true);
        r->add_header(header::location, target_path + "/index.html");
        conn->send_message(r);
        return;
    }
    send_file(conn, req, full, false);
}

void file_request_handler::send_file(std::shared_ptr<connection> conn, std::shared_ptr<const request> req,
                                     const std::string& file_path, bool without_last_chunk) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) return answer(conn, *req, reply::not_found);
    const std::time_t mtime = fs::last_write_time(file_path, ec);
    const std::uintmax_t size = fs::file_size(file_path, ec);
    if (ec) return answer(conn, *req, reply::not_found);
    const std::string modified = header::http_date(boost::posix_time::from_time_t(mtime));
    std::string extension = fs::path(file_path).extension().string();
    if (extension.size() > 1) extension.erase(0, 1);
    const std::string type = mime_types::extension_to_type(extension);

    auto since = req->find_header("If-Modified-Since");
    if (since != req->headers.end() && since->second == modified) {
        auto r = std::make_shared<reply>(*req);
        r->add_header(header::content_type, type);
        r->status(reply::not_modified, false);
        conn->send_message(r);
        return;
    }
    // Chunked coding is not allowed towards HTTP/1.0: a length and a close instead.
    const bool chunked = req->protocol != "HTTP/1.0";
    std::shared_ptr<reply> r =
        chunked || size == 0 ? std::make_shared<reply>(*req) : std::make_shared<body_head>(*req);
    r->status(reply::ok, false);
    r->add_header(header::content_type, type);
    r->add_header("Last-Modified", modified);
    r->add_header("Cache-Control", "max-age=120");
    if (chunked)
        r->add_header(header::transfer_encoding, "chunked");
    else
        r->add_header(header::content_length, std::to_string(size));
    conn->send_message(r);
    if (chunked)
        append_file(conn, file_path, without_last_chunk);
    else
        stream(conn, file_path, false, true);
}

void file_request_handler::append_file(std::shared_ptr<connection> conn, const std::string& file_path,
                                       bool without_last_chunk) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) {
        if (!without_last_chunk) conn->send_message(std::make_shared<chunk>());
        return;
    }
    stream(conn, file_path, true, without_last_chunk);
}

// --- multipart form uploads ---------------------------------------------------------

void post_multipart_form_handler::handle_request(std::shared_ptr<connection> conn,
                                                 std::shared_ptr<const request> req) {
    if (!req) return;
    if (!begins_with(req->protocol, "HTTP/")) return answer(conn, *req, reply::bad_request);
    if (req->method != command::post) return answer(conn, *req, reply::forbidden);
    static const std::string form = "multipart/form-data; boundary=";
    auto ct = req->find_header(header::content_type);
    if (ct == req->headers.end() || !begins_with(ct->second, form)) return answer(conn, *req, reply::not_implemented);
    const std::string delimiter = "--" + ct->second.substr(form.size());
    const std::string body = req->body ? std::string(req->body->begin(), req->body->end()) : std::string();

    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        const std::size_t next = body.find(delimiter, pos);
        const std::size_t part_end = next == std::string::npos ? body.size() : next;
        std::map<std::string, std::string> headers;
        std::size_t line_start = pos;
        for (;;) {
            const std::size_t eol = body.find("\r\n", line_start);
            if (eol == std::string::npos || eol >= part_end) break;
            const std::string line = body.substr(line_start, eol - line_start);
            if (line.empty()) {
                line_start = eol + 2;
                break;
            }
            const auto sep = line.find(": ");
            if (sep == std::string::npos) break;
            headers[line.substr(0, sep)] = line.substr(sep + 2);
            line_start = eol + 2;
        }
        std::size_t data_end = part_end;
        if (data_end >= line_start + 2 && body.compare(data_end - 2, 2, "\r\n") == 0) data_end -= 2;
        if (data_end > line_start) {
            std::vector<char> data(body.begin() + static_cast<std::ptrdiff_t>(line_start),
                                   body.begin() + static_cast<std::ptrdiff_t>(data_end));
            handle_upload(conn, req, headers, data);
        }
        pos = next;
    }
}

void post_multipart_form_handler::handle_upload(std::shared_ptr<connection> conn, std::shared_ptr<const request> req,
                                                std::map<std::string, std::string>&, std::vector<char>&) {
    answer(conn, *req, reply::ok);
}

}  // namespace httprtsp
