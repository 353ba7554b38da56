/*
 * Turns each published JSON value into a list entry that a test can inspect, and delivers nothing
 * further. Both recorders write the text before taking their mutex and append under it, so several
 * threads may publish at once. take() empties the list under the same mutex, so each entry is
 * handed over once.
 */
#pragma once
// A CometD handler and a client that record what the device publishes to them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cometd/base.h"

namespace test {

struct publication {
    std::string channel;
    std::string text;  // compact JSON of the document
    bool to_sender = false;
    // recording_client leaves this 0 for documents as well, and sets to_sender to true for every
    // entry.
    int allocator_id = 0;  // of the published document (0 for a bare value)
};

class recording_handler : public cometd::handler {
public:
    void handle_request(std::shared_ptr<httprtsp::connection>, std::shared_ptr<const httprtsp::request>) override {}
    void add(std::shared_ptr<cometd::service>) override {}
    void remove(std::shared_ptr<cometd::service>) override {}
    void publish_copy(const std::string& channel, const cometd::json_value& value, bool to_sender) override {
        record(channel, value, to_sender);
    }
    void publish(const std::string& channel, const std::shared_ptr<const cometd::json_document>& document,
                 bool to_sender) override {
        // The const_cast is needed because GetAllocator() is not a const member; only the id is
        // read through it.
        record(channel, *document, to_sender, const_cast<cometd::json_document&>(*document).GetAllocator().m_iAllocatorId);
    }

    // Everything since the last take, in order.
    std::vector<publication> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The result is move-constructed while the lock is still held, which leaves published_
        // empty for the next round.
        return std::move(published_);
    }

private:
    void record(const std::string& channel, const cometd::json_value& value, bool to_sender, int allocator_id = 0) {
        // Text made here keeps the entry independent of the value, which may change or go away
        // after the call.
        std::string text = rapidjson::ConstValueRef(value).ToString();
        std::lock_guard<std::mutex> lock(mutex_);
        published_.push_back({channel, std::move(text), to_sender, allocator_id});
    }
    std::mutex mutex_;
    std::vector<publication> published_;
};

class recording_client final : public cometd::client_interface {
public:
    explicit recording_client(std::uint32_t port_id = 0) : port_id_(port_id) {}
    ~recording_client() = default;

    void publish(const std::string& channel, const std::shared_ptr<const cometd::json_document>& document) override {
        std::string text = rapidjson::ConstValueRef(*document).ToString();
        std::lock_guard<std::mutex> lock(mutex_);
        published_.push_back({channel, std::move(text), true});
    }
    std::uint32_t if_port_id() const override { return port_id_; }
    void set_if_port_id(std::uint32_t id) { port_id_ = id; }

    std::vector<publication> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(published_);
    }

private:
    std::uint32_t port_id_;
    std::mutex mutex_;
    std::vector<publication> published_;
};

}  // namespace test
