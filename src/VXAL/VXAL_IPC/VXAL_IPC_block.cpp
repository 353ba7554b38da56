/*
 * Moves blocks between a FIFO descriptor and memory. The reader takes the header first, checks the
 * size it announces, then fetches the payload, and empties the FIFO through drain when a size is
 * wrong. The writer joins both parts in a stack buffer so that one call sends them. Nothing is
 * kept between calls: the bytes left in the FIFO are the only state, so two readers on one
 * descriptor would take each other's data.
 */
#include "VXAL/VXAL_IPC/VXAL_IPC_block.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/log.h"

namespace vxal_ipc {

namespace {

constexpr std::size_t header_size = sizeof(VXAL_IPC_MsgBlockBase);
constexpr std::size_t block_max = header_size + tools::limits::ipc_max_payload;

// An interrupted read counts as no data: at the header the bytes stay in the FIFO for the next
// call, at the payload the block is treated as incomplete.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

void drain(int fd) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return;
    std::uint8_t sink[512];
    while (pending > 0) {
        // The cap keeps the last read within the count taken at the start: 1300 pending bytes go
        // as 512, 512 and 276.
        const ssize_t n = ::read(fd, sink, std::min<std::size_t>(sizeof(sink), static_cast<std::size_t>(pending)));
        if (n <= 0) break;
        pending -= static_cast<int>(n);
    }
}

read_status read_block(int fd, block& out, bool stop_allowed) {
    out.payload_size = 0;
    ssize_t n = ::read(fd, &out.header, header_size);
    if (n < 0) {
        if (would_block(errno)) return read_status::nothing;
        RV_LOG(3, "read error: errno = %i\n", errno);
        return read_status::error;
    }
    // End of file means that no writer has the FIFO open, which is not an error here.
    if (n == 0) return read_status::nothing;
    if (n == 1 && stop_allowed) return read_status::stop;
    if (static_cast<std::size_t>(n) < header_size) {
        // Logged once the rest is gone: a request written after the log is never drained.
        drain(fd);
        RV_LOG(3, "wrong message size: %u expected >= %lu", static_cast<unsigned>(n),
               static_cast<unsigned long>(header_size));
        return read_status::error;
    }

    const std::uint32_t announced = out.header.ui32MsgSize;
    if (announced > block_max) {
        drain(fd);
        RV_LOG(3, "wrong message size: %u expected <= %lu", announced, static_cast<unsigned long>(block_max));
        return read_status::error;
    }
    // A size of 16 or less gives an empty payload; without the test the unsigned subtraction would
    // wrap, 10 - 16 becoming 4294967290.
    const std::uint32_t need = announced > header_size ? announced - static_cast<std::uint32_t>(header_size) : 0;
    if (need > 0) {
        n = ::read(fd, out.payload, need);
        if (n < 0 && !would_block(errno)) {
            RV_LOG(3, "2. read error: errno = %i\n", errno);
            return read_status::error;
        }
        if (n < 0) n = 0;  // the rest of the block is missing
        if (static_cast<std::uint32_t>(n) != need) {
            drain(fd);
            RV_LOG(3, "2. wrong message size: %u expected >= %lu", static_cast<unsigned>(n),
                   static_cast<unsigned long>(need));
            return read_status::error;
        }
    }
    out.payload_size = need;
    return read_status::block;
}

bool write_block(int fd, const VXAL_IPC_MsgBlockBase& header, const void* payload, std::uint32_t payload_size) {
    std::uint8_t buf[block_max];
    // Keeps the copy below inside buf, whatever size the caller passes.
    payload_size = std::min(payload_size, tools::limits::ipc_max_payload);
    std::memcpy(buf, &header, header_size);
    if (payload_size > 0) std::memcpy(buf + header_size, payload, payload_size);
    const std::size_t due = header_size + payload_size;
    ssize_t n;
    do {
        n = ::write(fd, buf, due);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(due)) return true;
    const int e = n < 0 ? errno : 0;
    RV_LOG(3, "send_answer:write(%i) error: EBADF = %u, %u;  written: %lu should be %u\n", fd,
           static_cast<unsigned>(EBADF), static_cast<unsigned>(e), static_cast<unsigned long>(n < 0 ? 0 : n),
           static_cast<unsigned>(due));
    return false;
}

}  // namespace vxal_ipc
