#pragma once
// Reading and writing one block on a non-blocking FIFO. Used by both ends of the IPC;
// public so that the block reader can be fuzzed through a pipe.

#include <cstdint>

#include "VXAL/VXAL_IPC/VXAL_IPC.h"
#include "tools/limits.h"

namespace vxal_ipc {

struct block {
    VXAL_IPC_MsgBlockBase header;
    std::uint32_t payload_size;  // bytes of payload read, at most ipc_max_payload
    std::uint8_t payload[tools::limits::ipc_max_payload];
};

enum class read_status {
    block,    // one whole block read
    nothing,  // no data, or the read would block
    stop,     // exactly one byte: the stop message (only where stop_allowed)
    error,    // read failure or wrong size; a wrong size drained what was pending
};

// One read for the header, one for the payload. Blocks are written whole (under
// PIPE_BUF), so fewer bytes than announced, or more than the payload room, mean a bad
// block: the rest of it is drained so that the next read starts on a fresh header
// instead of taking payload bytes for one.
read_status read_block(int fd, block& out, bool stop_allowed);

// Writes header and payload with one write; false (logged) unless all went out. A full
// FIFO (nobody reading) fails at once instead of blocking.
bool write_block(int fd, const VXAL_IPC_MsgBlockBase& header, const void* payload, std::uint32_t payload_size);

// Discards what is pending on the FIFO now (not what arrives while it runs).
void drain(int fd);

}  // namespace vxal_ipc
