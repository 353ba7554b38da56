#pragma once
// The device as the rest of the program sees it: an HTTP/RTSP endpoint and a CometD
// service with a life cycle. standard_device builds on it.

#include <memory>

#include "cometd/base.h"
#include "httprtsp/connection.h"

namespace device {

class device : public httprtsp::request_handler_base,
               public cometd::service,
               public std::enable_shared_from_this<device> {
public:
    device() = default;
    ~device() override = default;

    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override = 0;
    virtual void init_data() {}
    virtual void init_start() {}
    virtual void destroy_stop() {}
    virtual void destroy_data() {}
    void handle_message(std::shared_ptr<cometd::client_interface> client, const cometd::json_value& message) override = 0;
};

}  // namespace device
