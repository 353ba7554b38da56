#pragma once
// The resolver of "http://" sources: one GET per resolution; the body of a 200 reply is
// the sink's SDP, on port 0. No reply, a lost connection, a reply without a body or one
// that is no SDP leave the sink at -93. The request has a deadline, so a server that
// accepts and never answers ends the same way. A 404 or 410 (the source deleted or switched
// off) is an answer that the source is gone: the sink also stops the stream it played.
//
// The client's request handler holds the resolver weakly: the resolver owns the client,
// and a connection that fails before any request arrives must not keep both alive.
// The client field is guarded by the device mutex.

#include <memory>
#include <string>

#include "device/standard_session_resolver.h"
#include "httprtsp/client.h"

namespace device {

class standard_session_resolver_http : public std::enable_shared_from_this<standard_session_resolver_http>,
                                       public standard_session_resolver {
public:
    explicit standard_session_resolver_http(std::weak_ptr<standard_session_resolver_callback> callback);
    ~standard_session_resolver_http() override;

    void resolve(const std::string& url, bool refresh) override;
    // Requests the server sends on the client's connection; empty when it closed.
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request);
    // The GET's outcome, on the I/O pool; empty when there was no reply in time.
    void request_callback(std::shared_ptr<const httprtsp::reply> reply, unsigned port);

private:
    std::shared_ptr<httprtsp::client> client_;
    std::string url_;
};

}  // namespace device
