#pragma once
// Request/answer exchange with the local player over named FIFOs in /tmp.
//
// Each party has an id and owns two FIFOs: "/tmp/VXAL_IPC_Request_<id>", which it reads,
// and "/tmp/VXAL_IPC_Answer_<id>", on which it writes the answers to what it read. A
// request goes to the peer's request FIFO and its answer comes back on the peer's answer
// FIFO. Every block is one 16-byte header and at most 2048 payload bytes, written with
// one write. A single byte on a request FIFO is the stop message of its server thread.
//
// The FIFOs are world-writable (the player relies on their names and mode 0666), so
// anything read from them is outside input, and no read or write on them ever blocks.
//
// Calls return 0 on success or one of the negative codes below.

#include <cstdint>

// Header of every block; all fields in host byte order.
struct VXAL_IPC_MsgBlockBase {
    std::uint32_t ui32MsgSize;  // whole block, header included: 16 + payload size
    std::uint32_t SeqId;        // request's sequence number, repeated in its answer
    std::uint32_t ui32MsgId;    // request code, repeated in its answer
    std::int32_t Result;        // 0 in a request; the callback's result in an answer
};
static_assert(sizeof(VXAL_IPC_MsgBlockBase) == 16, "the header is fixed by the player");

enum : int {
    VXAL_IPC_ERR_IO = -1,        // read or write failure, bad block, no memory, thread
    VXAL_IPC_ERR_ARGUMENT = -2,  // init without a handle pointer or a callback
    VXAL_IPC_ERR_SIZE = -3,      // buffer above 2048 bytes, or answer of another size
    VXAL_IPC_ERR_TIMEOUT = -4,   // no answer within the answer budget
    VXAL_IPC_ERR_FIFO = -5,      // a FIFO could not be created, opened or is no FIFO
    VXAL_IPC_ERR_NULL = -6,      // a required handle or output pointer is null
};

// Serves one request on the server thread (or in VXAL_IPC_process_FIFO). On entry
// *out_size is 2048, the room at out; the callback sets it to its answer's payload size.
// The return value becomes the answer's Result.
typedef int (*VXAL_IPC_Callback)(void* context, unsigned msgId, const void* in, unsigned in_size, void* out,
                                 unsigned* out_size);

struct VXAL_IPC_Handle;
typedef VXAL_IPC_Handle* VXAL_IPC_HANDLE;

// Opens the four FIFOs (creating missing ones) and starts the server thread. The handle is
// set only on success; a failure leaves nothing open.
int VXAL_IPC_init(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                  VXAL_IPC_HANDLE* handle);
// The same; the server thread gets the name (cut to 15 characters).
int VXAL_IPC_init_ex(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                     const char* thread_name, VXAL_IPC_HANDLE* handle);
// Polling variant: no server thread; the caller waits on VXAL_IPC_get_FIFO_fd and
// serves with VXAL_IPC_process_FIFO.
int VXAL_IPC_init_PTPV2D(unsigned own_id, unsigned peer_id, VXAL_IPC_Callback callback, void* context,
                         VXAL_IPC_HANDLE* handle);

// Stops the server thread and frees the handle. When the thread does not end within 5 s
// (a request still running), the thread is left to free the handle when it ends and
// calls the callback no more. The FIFO files stay.
int VXAL_IPC_destroy(VXAL_IPC_HANDLE handle);

// Sends one request and waits up to 0.5 s for its answer. out, out_size and result may be
// null; the payload is copied only when out and out_size are both given, and then its
// size must equal *out_size (else -3). Requests through one handle are serialised.
int VXAL_IPC_SendIOCTL(VXAL_IPC_HANDLE handle, unsigned msgId, const void* in, unsigned in_size, void* out,
                       unsigned* out_size, int* result);

// Sets the server thread's policy and priority; -1 when refused or without a thread.
int VXAL_IPC_set_priority(VXAL_IPC_HANDLE handle, int policy, int priority);
// VXAL_IPC_SendIOCTL logs calls that took longer than this many microseconds; -1 = off.
int VXAL_IPC_set_display_elapsedtime_threshold(VXAL_IPC_HANDLE handle, int threshold_us);
// The own request FIFO's descriptor, for a polling caller to wait on.
int VXAL_IPC_get_FIFO_fd(VXAL_IPC_HANDLE handle, int* fd);
// Polling variant: serves the pending requests with the given context (it replaces the
// callback's context). *status: 0 nothing more to read, 1 stop message, -1 error.
int VXAL_IPC_process_FIFO(VXAL_IPC_HANDLE handle, void* context, int* status);
