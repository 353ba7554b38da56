#pragma once
// A CometD handler that takes publications and drops them: the device benchmarks measure
// the device, not a transport.

#include <cstdint>
#include <memory>
#include <string>

#include "cometd/base.h"

namespace bench {

class null_handler : public cometd::handler {
public:
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
    void add(std::shared_ptr<cometd::service>) override {}
    void remove(std::shared_ptr<cometd::service>) override {}
    void publish_copy(const std::string&, const cometd::json_value&, bool) override { ++published; }
    void publish(const std::string&, const std::shared_ptr<const cometd::json_document>&, bool) override {
        ++published;
    }
    std::uint64_t published = 0;
};

}  // namespace bench
