#pragma once
// Limits, time-outs and sizes of the whole daemon, in one place.
// Each module keeps its own section; values are constexpr so they cost nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tools::limits {

// --- logging ---------------------------------------------------------------
// A record holds at most log_record_size - 1 characters.
constexpr std::size_t log_record_size = 1024;

// --- periodic deadline timer -------------------------------------------------
// stop() polls the stopped flag this often, this many times, before giving up.
constexpr int timer_stop_polls = 500;
constexpr std::chrono::milliseconds timer_stop_poll_interval{10};

// --- I/O thread pool ---------------------------------------------------------
// Linux keeps the first 15 bytes of a thread name.
constexpr std::size_t thread_name_max = 15;

// --- HTTP/RTSP messaging ------------------------------------------------------
// Everything a peer can make the reader hold is bounded; a message over a limit is a
// parse failure (400 and close), never a large allocation.
constexpr std::size_t http_max_start_line = 8 * 1024;       // request or status line
constexpr std::size_t http_max_header_section = 64 * 1024;  // all header lines together
constexpr std::size_t http_max_header_count = 100;
constexpr std::size_t http_max_chunk_line = 1024;           // chunk-size line with extensions
constexpr std::size_t http_max_body = 8 * 1024 * 1024;      // sized or chunked body
constexpr std::size_t websocket_max_frame = 8 * 1024 * 1024;
// Bodies are reserved up to this much ahead of the bytes that have arrived.
constexpr std::size_t body_reserve_step = 64 * 1024;

}  // namespace tools::limits
