#pragma once
// What the pieces of web file serving share: the open file a request found, the whole files
// kept mapped between transfers, the chunk framing and exact reads that a streamed body and
// a kept reply both use, and the streamer's entry. Private to this module.

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace httprtsp {

class connection;
class message;

namespace detail {

// An open file and what one fstat said of it; closed with its last holder.
struct open_file {
    int fd = -1;
    struct stat st {};
    open_file() = default;
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    ~open_file() {
        if (fd >= 0) ::close(fd);
    }
};

// A whole file mapped for sending: runs point into the page cache, so a transfer holds
// no copy of the file and its bytes are copied once, into the socket. Never read here: a
// file cut short meanwhile makes the socket write fail, never this process. Its last
// page is not sent from the mapping, though: a file cut short inside that page shows
// zeros past its new end there, and no fault.
struct file_map {
    const void* at = MAP_FAILED;
    std::size_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    file_map() = default;
    file_map(const file_map&) = delete;
    file_map& operator=(const file_map&) = delete;
    ~file_map() {
        if (at != MAP_FAILED) ::munmap(const_cast<void*>(at), size);
    }
};

// The files mapped last, kept mapped: unmapping flushes the process's address translations
// on every CPU it ran on, which costs more than the whole transfer. A mapping shows the
// file's current bytes (a shared mapping of its pages), so it is reused for the same file
// of the same size; a file replaced by rename is another file, one that changed size is
// mapped afresh. The least recently used go beyond file_maps_kept files or file_maps_bytes.
class file_maps {
public:
    // Null when the file cannot be mapped (the caller reads it instead).
    static std::shared_ptr<const file_map> get(int fd, const struct stat& st);

private:
    struct kept_maps;
    static kept_maps& cache();
};

// Writes a chunk's size line ("%zx\r\n") at out; its length.
std::size_t size_line(char* out, std::size_t size);

// Fills the buffers from the file at offset; false on an error or an end that comes too
// soon (the file shrank since its fstat).
bool read_exactly(int fd, std::uintmax_t offset, std::vector<iovec> iov);

// Sends the file, after head when there is one, in runs a few ahead of the socket; the
// connection's later requests wait until the last run is queued.
void stream(const std::shared_ptr<connection>& conn, std::shared_ptr<open_file> file,
            std::shared_ptr<const message> head, bool chunked, bool without_last_chunk);

}  // namespace detail
}  // namespace httprtsp
