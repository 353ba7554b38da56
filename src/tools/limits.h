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

}  // namespace tools::limits
