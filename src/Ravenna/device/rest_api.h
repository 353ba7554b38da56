#pragma once
// The REST face of the device for scripts: "/API" takes JSON requests (configure, read
// the state or part of it, send a command or a query) and answers each with
// {"code", "error"[, "data"]}; "/commands/get_device_status" answers anything with the
// whole state as compact text. Both reach the device as the device::device of registry
// slot 0; they keep nothing between requests (the device mutex serialises the work). The
// reads run on the server's I/O thread; a configure, a command and a query, which may wait
// for the driver (or for the device mutex a set-up holds while it does), run on the work
// loop when one is given and are answered from there, the connection's later requests held
// meanwhile so that its replies keep their order.

#include <cstdint>
#include <memory>
#include <utility>
#include <string>

#include <boost/asio/io_service.hpp>

#include "cometd/base.h"
#include "httprtsp/connection.h"
#include "httprtsp/reply.h"

class api_handler : public httprtsp::request_handler_base {
public:
    explicit api_handler(std::shared_ptr<boost::asio::io_service> work_loop = nullptr)
        : work_loop_(std::move(work_loop)) {}

    // Allocator ids of the parsed request bodies and of the reply documents.
    static constexpr int request_allocator_id = 0x200004;
    static constexpr int reply_allocator_id = 0x200005;

    // Catches what the device publishes back to an in-process command or query: the last
    // channel and document.
    class cometd_client_interface final : public cometd::client_interface {
    public:
        void publish(const std::string& channel, const std::shared_ptr<const cometd::json_document>& document) override;
        std::uint32_t if_port_id() const override { return 0; }

        std::string channel;
        std::shared_ptr<const cometd::json_document> document;
    };

    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;

    // {"code", "error"[, "data"]} with the status in the status line; non-200 replies are
    // logged. data may be null.
    static void send_reply(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& request,
                           httprtsp::reply::status_type status, const std::string& error_text,
                           const cometd::json_value* data);

private:
    struct outcome {
        httprtsp::reply::status_type status = httprtsp::reply::ok;
        std::string error = "Success";
        std::shared_ptr<const cometd::json_value> data;
    };
    // 400 answers are thrown as bad_request, anything else that escapes is a 500.
    static outcome handle(const httprtsp::request& request);
    static void answer(const std::shared_ptr<httprtsp::connection>& connection, const httprtsp::request& request);

    const std::shared_ptr<boost::asio::io_service> work_loop_;
};

class get_device_status_handler : public httprtsp::request_handler_base {
public:
    void handle_request(std::shared_ptr<httprtsp::connection> connection,
                        std::shared_ptr<const httprtsp::request> request) override;
};
