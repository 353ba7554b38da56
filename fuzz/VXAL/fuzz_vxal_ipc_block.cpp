// Any local user can write the IPC FIFOs: whatever bytes arrive, the block reader must
// neither crash nor read past its buffers, must hand out only blocks whose size field
// matches what it read, and must come to an end (each pass consumes or stops).
// The bytes go through a real non-blocking pipe whose write end stays open, as a FIFO
// held read-write does.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "VXAL/VXAL_IPC/VXAL_IPC_block.h"
#include "tools/log.h"

// Refused blocks are logged, one record each; keep the run quiet (dropped before they are
// formatted).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tools::set_log_level(tools::log_silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool stop_allowed : {true, false}) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) __builtin_trap();
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(fds[1], data + written, size - written);
            if (n <= 0) break;  // the pipe is full: the rest stays outside, as on a FIFO
            written += static_cast<std::size_t>(n);
        }
        static vxal_ipc::block b;
        for (std::size_t pass = 0;; ++pass) {
            if (pass > written + 1) __builtin_trap();  // a pass that consumed nothing
            const auto r = vxal_ipc::read_block(fds[0], b, stop_allowed);
            if (r == vxal_ipc::read_status::nothing) break;
            if (r == vxal_ipc::read_status::stop && !stop_allowed) __builtin_trap();
            if (r != vxal_ipc::read_status::block) continue;
            const std::uint32_t announced = b.header.ui32MsgSize;
            if (b.payload_size > tools::limits::ipc_max_payload) __builtin_trap();
            if (announced > 16 && b.payload_size != announced - 16) __builtin_trap();
            if (announced <= 16 && b.payload_size != 0) __builtin_trap();
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    return 0;
}
