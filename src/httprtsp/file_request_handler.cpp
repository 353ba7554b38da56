// The web root's request handlers: which file a GET or HEAD names beneath the root (decoded,
// checked, opened with the kernel refusing every step out of it) and which reply it gets
// (not modified, a redirect, a kept reply or a streamed body); and the multipart upload
// endpoint beside them.

#include "httprtsp/file_request_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "httprtsp/chunk.h"
#include "httprtsp/command.h"
#include "httprtsp/file_request_internal.h"
#include "httprtsp/header.h"
#include "httprtsp/ready_replies.h"
#include "httprtsp/uri.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace httprtsp {

namespace fs = boost::filesystem;
namespace limits = tools::limits;

using detail::make_ready_reply;
using detail::open_file;
using detail::stream;

namespace {

bool begins_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A reply to HEAD keeps the headers of the reply to GET, its length included, without the body.
void without_body_for_head(const request& req, reply& r) {
    if (req.method == command::head && r.body) r.clear_content();
}

void answer(const std::shared_ptr<connection>& conn, const request& req, reply::status_type code) {
    auto r = std::make_shared<reply>(req);
    r->status(code, true);
    without_body_for_head(req, *r);
    conn->send_message(r);
}

// One open and one fstat per request; null when nothing can be opened there. Not blocking,
// so that a FIFO in the root cannot hold the I/O thread until a writer comes.
std::shared_ptr<open_file> open_path(const std::string& path) {
    auto f = std::make_shared<open_file>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f->fd < 0 || ::fstat(f->fd, &f->st) != 0) return nullptr;
    return f;
}

// What opening a path beneath the root's descriptor found.
enum class beneath { opened, missing, unsure };

// Opens path (beginning with "/") below the root with the kernel refusing every step out
// of it: one system call where resolving and checking the path in user space takes one
// per component. unsure where the kernel cannot tell (no such call, or a symlink it does
// not follow beneath a root, such as an absolute one): the caller checks the slow way.
beneath open_beneath(int root_fd, const std::string& path, std::shared_ptr<open_file>& file) {
    static std::atomic<bool> unsupported{false};
    if (root_fd < 0 || unsupported.load(std::memory_order_relaxed)) return beneath::unsure;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str() + 1, &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS) unsupported = true;
        return errno == ENOENT || errno == ENOTDIR ? beneath::missing : beneath::unsure;
    }
    auto f = std::make_shared<open_file>();
    f->fd = static_cast<int>(fd);
    if (::fstat(f->fd, &f->st) != 0) return beneath::missing;
    file = std::move(f);
    return beneath::opened;
}

// The modification text of a file; the last one is kept per thread, since formatting a
// date builds a locale and a facet.
std::string modification_text(std::time_t mtime) {
    thread_local std::time_t last_time = -1;
    thread_local std::string last_text;
    if (mtime != last_time || last_text.empty()) {
        last_text = header::http_date(boost::posix_time::from_time_t(mtime));
        last_time = mtime;
    }
    return last_text;
}

// The header of an identity-coded body must not close the connection before the body.
class body_head : public reply {
public:
    explicit body_head(const request& req) : reply(req) {}
    bool keep_alive() const override { return true; }
};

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

// The root after every symlink; empty when it cannot be resolved.
std::string canonical_root(const std::string& root) {
    boost::system::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    return ec ? std::string() : real.string();
}

// True when the file that path names (after every symlink) lies inside real_root.
// realpath reads each link once instead of stat'ing every component as canonical does.
bool inside(const std::string& real_root, const std::string& path) {
    if (real_root.empty()) return false;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return true;  // nothing there: answered 404 later
    const fs::path real(resolved.get());
    const fs::path root(real_root);
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}

// Whether the file's last change is at least settle old by the wall clock its times use.
bool settled(const struct stat& st, std::chrono::milliseconds settle) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto at = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return at(now) - std::max(at(st.st_mtim), at(st.st_ctim)) >= settle;
}

// What a kept reply is looked up by: the form of its header (which depends on the
// protocol and on whether the request asks to close) and the path; empty when the
// request's reply is not kept.
const std::string& ready_key(const request& req, const std::string& path) {
    thread_local std::string key;
    key.clear();
    char form = 0;
    if (req.protocol == "HTTP/1.1")
        form = reply::close_requested(req) ? 'c' : 'k';
    else if (req.protocol == "HTTP/1.0")
        form = '0';
    if (form) {
        key.push_back(form);
        key += path;
    }
    return key;
}

// Where a reply may be kept: the cache, the key, how old the file must be.
struct keeping {
    detail::ready_replies* replies = nullptr;
    const std::string* key = nullptr;
    std::chrono::milliseconds settle{0};
};

void send_open_file(const std::shared_ptr<connection>& conn, const request& req, std::shared_ptr<open_file> file,
                    const std::string& file_path, bool without_last_chunk, const keeping& keep = {}) {
    if (!file || !S_ISREG(file->st.st_mode)) return answer(conn, req, reply::not_found);
    const std::uintmax_t size = static_cast<std::uintmax_t>(file->st.st_size);
    const std::string modified = modification_text(file->st.st_mtime);
    std::string extension = fs::path(file_path).extension().string();
    if (extension.size() > 1) extension.erase(0, 1);
    const std::string type = mime_types::extension_to_type(extension);

    auto since = req.find_header("If-Modified-Since");
    if (since != req.headers.end() && since->second == modified) {
        auto r = std::make_shared<reply>(req);
        r->add_header(header::content_type, type);
        r->status(reply::not_modified, false);
        conn->send_message(r);
        return;
    }
    // Chunked coding is not allowed towards HTTP/1.0: a length and a close instead.
    const bool chunked = req.protocol != "HTTP/1.0";
    const bool head_only = req.method == command::head;
    std::shared_ptr<reply> r =
        chunked || size == 0 || head_only ? std::make_shared<reply>(req) : std::make_shared<body_head>(req);
    r->status(reply::ok, false);
    r->add_header(header::content_type, type);
    r->add_header("Last-Modified", modified);
    r->add_header("Cache-Control", "max-age=120");
    if (chunked)
        r->add_header(header::transfer_encoding, "chunked");
    else
        r->add_header(header::content_length, std::to_string(size));
    if (head_only) {
        // The header a GET gets, without its body (nor the terminating chunk).
        conn->send_message(r);
        return;
    }
    if (keep.replies && !keep.key->empty() && !without_last_chunk && size > 0 && size <= limits::ready_reply_max_size &&
        settled(file->st, keep.settle)) {
        std::string head;
        for (const auto& b : r->to_buffers()) head.append(static_cast<const char*>(b.data()), b.size());
        if (auto ready = make_ready_reply(head, file->fd, static_cast<std::size_t>(size), chunked,
                                          chunked && r->keep_alive())) {
            keep.replies->keep(*keep.key, file->st, ready);
            conn->send_message(ready);
            return;
        }
    }
    // The header leaves with the first run of the body.
    stream(conn, std::move(file), std::move(r), chunked, chunked ? without_last_chunk : true);
}

}  // namespace

// A descriptor of the root folder for lookups beneath it, and which folder it is.
struct file_request_handler::root_directory {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    root_directory() = default;
    root_directory(const root_directory&) = delete;
    root_directory& operator=(const root_directory&) = delete;
    ~root_directory() {
        if (fd >= 0) ::close(fd);
    }
};

file_request_handler::file_request_handler(const std::string& root, std::chrono::milliseconds settle,
                                           std::chrono::milliseconds max_age)
    : root_(root),
      real_root_(canonical_root(root)),
      settle_(settle),
      ready_(new detail::ready_replies(max_age)) {
    current_root();
}

file_request_handler::~file_request_handler() = default;

std::shared_ptr<const file_request_handler::root_directory> file_request_handler::current_root() {
    if (real_root_.empty()) return nullptr;
    // One stat per request: a descriptor follows the folder it was opened on, so a root
    // replaced by rename would otherwise go on serving the old folder's files.
    struct stat now {};
    if (::stat(real_root_.c_str(), &now) != 0) return nullptr;
    std::lock_guard<std::mutex> l(root_lock_);
    if (root_dir_ && root_dir_->dev == now.st_dev && root_dir_->ino == now.st_ino) return root_dir_;
    auto dir = std::make_shared<root_directory>();
    dir->fd = ::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    if (dir->fd < 0 || ::fstat(dir->fd, &opened) != 0) {
        root_dir_.reset();
        return nullptr;
    }
    // What was opened, which a later stat compares with, even if the folder moved meanwhile.
    dir->dev = opened.st_dev;
    dir->ino = opened.st_ino;
    root_dir_ = std::move(dir);
    return root_dir_;
}

void file_request_handler::handle_request(std::shared_ptr<connection> conn, std::shared_ptr<const request> req) {
    if (!req) return;
    if (!begins_with(req->protocol, "HTTP/")) return answer(conn, *req, reply::bad_request);
    const bool head_only = req->method == command::head;
    if (req->method != command::get && !head_only) return answer(conn, *req, reply::forbidden);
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
    // A kept reply goes again when a stat of its path finds the same file unchanged: it was
    // made from a file opened beneath the root, which is what the path names now.
    static const std::string if_modified_since = "if-modified-since";
    const std::string& key = ready_key(*req, path);
    if (!head_only && !key.empty() && !real_root_.empty() && req->headers.find(if_modified_since) == req->headers.end()) {
        thread_local std::string now_at;
        now_at.assign(real_root_).append(path);
        struct stat st {};
        if (::stat(now_at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto kept = ready_->find(key, st)) {
                conn->send_message(kept);
                return;
            }
        }
    }
    const std::string full = root_ + path;
    std::shared_ptr<open_file> file;
    const auto root = current_root();
    if (open_beneath(root ? root->fd : -1, path, file) == beneath::unsure) {
        // The root is resolved once; a root that did not exist then is resolved per request.
        if (!inside(real_root_.empty() ? canonical_root(root_) : real_root_, full)) {
            RV_LOG(4, "refused %s: it leads out of the web root\n", target_path.c_str());
            return answer(conn, *req, reply::forbidden);
        }
        file = open_path(full);
    }
    if (file && S_ISDIR(file->st.st_mode)) {
        auto r = std::make_shared<reply>(*req);
        r->status(reply::moved_permanently, true);
        r->add_header(header::location, target_path + "/index.html");
        without_body_for_head(*req, *r);
        conn->send_message(r);
        return;
    }
    if (head_only) return send_open_file(conn, *req, std::move(file), full, false);
    send_open_file(conn, *req, std::move(file), full, false, keeping{ready_.get(), &key, settle_});
}

void file_request_handler::send_file(std::shared_ptr<connection> conn, std::shared_ptr<const request> req,
                                     const std::string& file_path, bool without_last_chunk) {
    send_open_file(conn, *req, open_path(file_path), file_path, without_last_chunk);
}

void file_request_handler::append_file(std::shared_ptr<connection> conn, const std::string& file_path,
                                       bool without_last_chunk) {
    auto file = open_path(file_path);
    if (!file || !S_ISREG(file->st.st_mode)) {
        if (!without_last_chunk) conn->send_message(std::make_shared<chunk>());
        return;
    }
    stream(conn, std::move(file), nullptr, true, without_last_chunk);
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
