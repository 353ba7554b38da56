#pragma once
// Heap use of a benchmark: malloc, calloc and realloc are wrapped to count bytes and
// blocks asked for (not under the sanitizers, which own the allocator; the counters then
// stay at zero). Defines the allocator functions: include from one source per program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> heap_bytes{0}, heap_blocks{0};
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
    heap_bytes.fetch_add(n, std::memory_order_relaxed);
    heap_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    heap_bytes.fetch_add(n * size, std::memory_order_relaxed);
    heap_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    heap_bytes.fetch_add(n, std::memory_order_relaxed);
    heap_blocks.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}
#endif
