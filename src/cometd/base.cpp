#include "cometd/base.h"

#include <sstream>

#include <rapidjson/writer.h>

namespace cometd {

std::atomic<std::int32_t> counter{0};

namespace field {
const char* const channel = "channel";
const char* const id = "id";
const char* const client_id = "clientId";
const char* const minimum_version = "minimumVersion";
const char* const successful = "successful";
const char* const version = "version";
const char* const supported_connection_types = "supportedConnectionTypes";
const char* const advice = "advice";
const char* const interval = "interval";
const char* const timeout = "timeout";
const char* const reconnect = "reconnect";
const char* const connection_type = "connectionType";
const char* const error = "error";
const char* const subscription = "subscription";
const char* const data = "data";
}  // namespace field

namespace {
const std::string wildcard = "/**";
}

base::base() : id_(generate_id()) {}

base::~base() = default;

std::string base::generate_id() const {
    const std::int32_t n = counter.fetch_add(1);
    std::ostringstream s;
    s << static_cast<const void*>(this) << "-" << n;
    return s.str();
}

void base::subscribe(const std::string& channel) {
    boost::recursive_mutex::scoped_lock l(lock_);
    subscriptions_.insert(channel);
}

void base::unsubscribe(const std::string& channel) {
    boost::recursive_mutex::scoped_lock l(lock_);
    subscriptions_.erase(channel);
}

bool base::subscribed(const std::string& channel) const {
    boost::recursive_mutex::scoped_lock l(lock_);
    if (subscriptions_.count(channel)) return true;
    for (const auto& s : subscriptions_) {
        if (s.size() > wildcard.size() && s.compare(s.size() - wildcard.size(), wildcard.size(), wildcard) == 0 &&
            channel.compare(0, s.size() - wildcard.size(), s, 0, s.size() - wildcard.size()) == 0)
            return true;
    }
    return false;
}

bool base::subscribed_to_any() const {
    boost::recursive_mutex::scoped_lock l(lock_);
    return !subscriptions_.empty();
}

CClientMessage::CClientMessage(bool publication_, const std::string& id_, const std::string& client_id_,
                               const std::string& channel_, const std::shared_ptr<string_buffer>& data_)
    : publication(publication_), id(id_), client_id(client_id_), channel(channel_), data(data_) {}

std::shared_ptr<string_buffer> write_buffer(const json_value& value) {
    auto buffer = std::make_shared<string_buffer>();
    rapidjson::Writer<string_buffer> writer(*buffer);
    value.Accept(writer);
    return buffer;
}

}  // namespace cometd
