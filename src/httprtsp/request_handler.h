#pragma once
// The router: passes each request to the endpoint registered under the longest prefix
// of the request's decoded path; 404 when no prefix matches. An HTTP request is refused
// first when its Host headers are wrong (400), no endpoint implements its method (501) or
// its target does not decode (400); the endpoint its path leads to may give such a refusal
// its own form (refusal), else it is the stock page. Once shut down, it answers
// every request 503 ("shutting down") and closes the connection: the endpoints are going,
// and a client told 404 would take a resource it uses for gone.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httprtsp/connection.h"
#include "httprtsp/reply.h"

namespace httprtsp {

// Shorter first; equal lengths byte-wise (unsigned), so the longest prefix comes last.
struct fncomp {
    bool operator()(const std::string& a, const std::string& b) const;
};

class request_handler : public request_handler_base {
public:
    request_handler() = default;

    void add_handler(const std::string& prefix, std::shared_ptr<request_handler_base> endpoint);
    // Several routes at once: no request meets some of them set and others not.
    void add_handlers(const std::vector<std::pair<std::string, std::shared_ptr<request_handler_base>>>& routes);
    void remove_handler(const std::string& prefix);
    // Drops every route; from here on requests get 503, HTTP ones with a JSON error body.
    void shut_down();
    void handle_request(std::shared_ptr<connection> connection, std::shared_ptr<const request> request) override;
    // Asks the endpoint the request's path leads to.
    std::shared_ptr<reply> refusal(const request& head, int status) override;

    // The HTTP methods some endpoint implements; an endpoint refuses those it does not
    // allow with 405 and the ones it does in "Allow".
    static bool implemented(const std::string& method);

private:
    // Answers req with status: the endpoint's refusal, or the stock reply.
    void refuse(const std::shared_ptr<connection>& conn, const request& req, reply::status_type status);
    // The endpoint for path; no_routes, when given, says in the same step whether no route
    // is set (yet): a table filled between two looks would answer 404 at a start.
    std::shared_ptr<request_handler_base> route(const std::string& path, bool* no_routes = nullptr);

    std::atomic<bool> shutting_down_{false};
    std::map<std::string, std::shared_ptr<request_handler_base>, fncomp> routes_;
    // Rank 14 in src/THREADS.md.
    std::mutex lock_;  // held only while the table is read or changed, never during a call
};

}  // namespace httprtsp
