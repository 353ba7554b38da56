#pragma once
// Serves the web application's files from one document root over HTTP (GET, and HEAD: the
// same header without the body).
// Files are streamed a few pieces ahead of the socket: chunked towards HTTP/1.1,
// with Content-Length and a close after the last byte towards HTTP/1.0. The whole reply
// to a small file is kept and sent again while a stat of its path finds it unchanged, for
// a bounded time.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httprtsp/connection.h"
#include "tools/limits.h"

namespace httprtsp {

namespace detail {
class ready_replies;
}

class file_request_handler : public request_handler_base {
public:
    // A reply is kept ready once its file's last change is settle old, and for max_age at
    // most (tests shorten both).
    explicit file_request_handler(const std::string& root,
                                  std::chrono::milliseconds settle = tools::limits::ready_reply_settle,
                                  std::chrono::milliseconds max_age = tools::limits::ready_reply_max_age);
    ~file_request_handler() override;

    void handle_request(std::shared_ptr<connection> connection, std::shared_ptr<const request> request) override;

    // Answers the request with the file at file_path (a full path).
    static void send_file(std::shared_ptr<connection> connection, std::shared_ptr<const request> request,
                          const std::string& file_path, bool without_last_chunk);
    // Sends the file as chunks; the terminating chunk too unless without_last_chunk.
    static void append_file(std::shared_ptr<connection> connection, const std::string& file_path,
                            bool without_last_chunk);

private:
    struct root_directory;
    // The root's directory as real_root_ names it now, opened again when the folder there was
    // replaced (a web application swapped in by rename); null when it cannot be opened.
    std::shared_ptr<const root_directory> current_root();

    std::string root_;
    std::string real_root_;  // root_ after every symlink, resolved once; empty when it was not there
    // Rank 14 in src/THREADS.md.
    std::mutex root_lock_;   // guards root_dir_ (requests come from every I/O thread)
    std::shared_ptr<const root_directory> root_dir_;
    std::chrono::milliseconds settle_;
    std::unique_ptr<detail::ready_replies> ready_;
};

// Endpoint for multipart form uploads; calls handle_upload for every part with data.
class post_multipart_form_handler : public request_handler_base {
public:
    post_multipart_form_handler() = default;
    void handle_request(std::shared_ptr<connection> connection, std::shared_ptr<const request> request) override;
    virtual void handle_upload(std::shared_ptr<connection> connection, std::shared_ptr<const request> request,
                               std::map<std::string, std::string>& headers, std::vector<char>& data);
};

}  // namespace httprtsp
