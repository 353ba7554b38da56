#pragma once
// What the connection's sources (connection*.cpp) share and no other file sees: the guard
// of its lock, the log category, the clock, the reading thread's buffer and the HEAD being
// answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "httprtsp/connection.h"
#include "tools/limits.h"

namespace httprtsp {

namespace limits = tools::limits;
using lock_type = boost::unique_lock<connection_mutex>;

namespace connection_detail {

const char* const cat = "httprtsp_category";

inline std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Bytes are read into the reading thread's buffer rather than one per connection, so that
// an idle connection holds only its few first_bytes (the read waiting for the next bytes
// takes those, the rest is read into this). A read nested in another on the same thread
// (a handler running the loop) gets a buffer of its own. The buffer is made at a thread's
// first read: as a thread_local array it was zeroed into every thread of the process at
// its start, two resident pages each, most of them threads that never read.
class read_buffer {
public:
    static constexpr std::size_t size = 8192;  // one read; larger bodies take several
    read_buffer() {
        if (!in_use_) {
            if (!shared_) shared_.reset(new char[size]);
            in_use_ = true;
            data_ = shared_.get();
        } else {
            own_.reset(new char[size]);
            data_ = own_.get();
        }
    }
    ~read_buffer() {
        if (!own_) in_use_ = false;
    }
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;
    char* data() const { return data_; }

private:
    static thread_local std::unique_ptr<char[]> shared_;
    static thread_local bool in_use_;
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
};

// The connection whose HEAD request this thread is handing to its handler, if any.
extern thread_local const connection* answering_head;

}  // namespace connection_detail
}  // namespace httprtsp
