/*
 * Speaks a request-and-answer protocol over two netlink sockets: one carries the daemon's requests
 * and their answers, the other brings the driver's own requests to a listener thread that answers
 * them. startMessaging opens both sockets, starts the thread and exchanges a hello; stopMessaging
 * sends a bye if the greeted driver is still there, joins the thread and then closes the
 * descriptors. The outcome of each exchange and the identity of the driver's socket tell whether
 * the driver went away or was replaced; either one empties the set of known stream handles,
 * advances an epoch and wakes the owner through an eventfd. Requests, answers and stream records
 * each have their own mutex; the stream lock may be taken while the request lock is held, never
 * the other way round.
 */
#include "daemon/VX_ALSA_messaging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/process_signals.h"
#include "tools/limits.h"
#include "tools/log.h"

namespace {

namespace lim = tools::limits;

constexpr int driver_request_protocol = 31;  // daemon to driver
constexpr int driver_listen_protocol = 29;   // driver to daemon
constexpr std::size_t netlink_header_size = 16;
// Offset of the first data byte in every frame, so 16 + 24 with this message layout. The message
// structure is copied raw, so a change to its size or field order changes the wire format.
constexpr std::size_t frame_header_size = netlink_header_size + sizeof(VX_ALSA_msg);  // 40

// The link's lines go to standard output without a log level, at once.
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Port 0 addresses the kernel, any other value the socket bound to that port id. No groups are
// set, so messages are unicast.
sockaddr_nl netlink_address(std::uint32_t port) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    a.nl_groups = 0;
    return a;
}

// Writes the netlink header, the message header and the data; zeroes the pad bytes so
// that no stale buffer content leaves the process. Returns the frame length.
std::size_t build_frame(std::uint8_t* frame, const VX_ALSA_msg& msg) {
    // The length sent is rounded up to a multiple of four: 5 data bytes give used = 45 and length
    // = 48, with bytes 45 to 47 zeroed. The caller must already have checked dataSize against the
    // limit, as nothing here bounds the copy.
    const std::size_t used = frame_header_size + msg.dataSize;
    const std::size_t length = (used + 3) & ~std::size_t{3};
    const std::uint32_t nl_length = static_cast<std::uint32_t>(length);
    const std::uint16_t nl_type = 0, nl_flags = 0;
    const std::uint32_t nl_seq = 0, nl_port = own_pid();
    std::memcpy(frame + 0, &nl_length, 4);
    std::memcpy(frame + 4, &nl_type, 2);
    std::memcpy(frame + 6, &nl_flags, 2);
    std::memcpy(frame + 8, &nl_seq, 4);
    std::memcpy(frame + 12, &nl_port, 4);
    std::memcpy(frame + netlink_header_size, &msg, sizeof msg);
    if (msg.dataSize != 0) std::memcpy(frame + frame_header_size, msg.data, msg.dataSize);
    std::memset(frame + used, 0, length - used);
    return length;
}

// Copies the message header out of a received frame, as far as the frame holds it.
void read_header(VX_ALSA_msg& msg, const std::uint8_t* frame, std::size_t received) {
    // Cleared first, so that fields a short frame does not reach read as zero. Such a frame still
    // has to fail frame_complete before its data is used.
    msg = VX_ALSA_msg{};
    if (received > netlink_header_size)
        std::memcpy(&msg, frame + netlink_header_size,
                    std::min(sizeof msg, received - netlink_header_size));
}

// A frame covers its headers and every data byte it announces; anything shorter would
// hand stale buffer bytes on as data.
bool frame_complete(std::size_t received, std::uint32_t data_size) {
    // The size announced is held to the limit before it enters the sum. With 4 data bytes
    // announced, 44 received bytes pass and 43 do not; trailing pad bytes are allowed.
    return received >= frame_header_size && data_size <= lim::driver_msg_max_data &&
           received >= frame_header_size + data_size;
}

}  // namespace

// Both frame buffers live as long as the object and are reused for every message: the request one
// under m_request_lock, the answer one under m_answer_lock.
VX_ALSA_messaging::VX_ALSA_messaging()
    : m_request_frame(new std::uint8_t[lim::driver_frame_buffer]()),
      m_answer_frame(new std::uint8_t[lim::driver_frame_buffer]()) {
    // Without it the owner only sees a return at its next round: slower, never wrong.
    m_owner_wake_fd = process_signals::above_standard_streams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Releases only what the constructor made. The sockets and the listener thread belong to
// stopMessaging, which has to run first, since a running listener still writes to m_answer_frame.
VX_ALSA_messaging::~VX_ALSA_messaging() {
    if (m_owner_wake_fd >= 0) ::close(m_owner_wake_fd);
    delete[] m_request_frame;
    delete[] m_answer_frame;
}

// Returns true only once the driver has answered the hello. From the first socket on, every
// failure goes through stopMessaging, which copes with a link that is only partly set up.
bool VX_ALSA_messaging::startMessaging() {
    m_stop = false;
    // A fresh link: whatever the last one saw of the driver is settled by this start.
    m_driver_lost = false;
    m_driver_returned = false;
    m_greeted_gone = false;
    {
        // Handles of an earlier driver's streams mean nothing to this one.
        std::lock_guard<std::mutex> lock(m_late_lock);
        m_late_streams.clear();
        m_driver_streams.clear();
        // The epoch only ever moves on, so a stream answer still on its way from the last link
        // cannot be noted for this one.
        ++m_driver_epoch;
    }
    {
        std::lock_guard<std::mutex> lock(m_request_lock);
        m_given_up.clear();
    }

    int request_protocol = driver_request_protocol;
    int listen_protocol = driver_listen_protocol;
    m_stand_in = false;
    m_driver_port = 0;
    m_driver_inode = 0;
#ifdef TOVREN_DRIVER_STAND_IN
    if (const char* driver = std::getenv("TOVREN_DRIVER"); driver != nullptr && *driver != '\0') {
        static const char prefix[] = "usersock:";
        const std::size_t n = sizeof prefix - 1;
        char* end = nullptr;
        errno = 0;
        const unsigned long port =
            std::strncmp(driver, prefix, n) == 0 ? std::strtoul(driver + n, &end, 10) : 0;
        // "usersock:4711" gives port 4711. A missing prefix leaves end null, "usersock:" has no
        // digits, "usersock:12x" stops before its end, and port 0 would be the kernel; all of
        // these are refused before anything is opened.
        if (end == nullptr || end == driver + n || *end != '\0' || errno != 0 || port == 0 ||
            port > 0xFFFFFFFFul) {
            print_line("TOVREN_DRIVER: expected usersock:<port id>, got \"%s\"\n", driver);
            return false;
        }
        m_stand_in = true;
        m_driver_port = static_cast<std::uint32_t>(port);
        request_protocol = listen_protocol = NETLINK_USERSOCK;
    }
#endif

    // Kept for driver_socket_inode, which finds the driver's socket by protocol and port together.
    m_driver_protocol = request_protocol;
    int request_socket;
    {
        std::lock_guard<std::mutex> lock(m_request_lock);
        request_socket = m_request_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, request_protocol);
    }
    if (request_socket < 0) {
        print_line("Unable to open the socket user to kernel (is the kernel module present ?)\n");
        stopMessaging();
        return false;
    }
    m_listen_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, listen_protocol);
    if (m_listen_socket < 0) {
        print_line("Unable to open the socket kernel to user (is the kernel module present ?)\n");
        stopMessaging();
        return false;
    }
    // Bound here rather than by the listener thread, so that the driver's answer has its
    // address before the hello goes, however late that thread first runs on a busy machine
    // (the start used to give it about a second).
    const sockaddr_nl self =
        netlink_address(m_stand_in ? driver_stand_in_listener_port(own_pid()) : own_pid());
    (void)::bind(m_listen_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) {
        std::perror("eventfd()");
        stopMessaging();
        return false;
    }

    // pthread_create returns its error instead of setting errno, so the code is stored there for
    // perror. The listening socket and the wake descriptor must exist by now, because the thread
    // uses them at once.
    if (const int rc = ::pthread_create(&m_thread, nullptr, &listen_kernel_helper, this); rc != 0) {
        errno = rc;
        std::perror("pthread_create()");
        stopMessaging();
        return false;
    }
    m_thread_started = true;
    // Set before the hello, so that a hello that fails is still followed by a bye in
    // stopMessaging.
    m_listening = true;

    VX_ALSA_msg hello{};
    hello.id = VX_ALSA_Msg_Hello;
    VX_ALSA_msg answer{};
    int code = sendMessage(&hello, &answer);
    if (code >= 0) {
        std::free(answer.data);
        // An exchange that worked can still be a refusal: an answer with another id becomes -15,
        // and a negative errCode is passed on as the code reported.
        if (answer.id != VX_ALSA_Msg_Hello)
            code = -15;
        else if (answer.errCode < 0)
            code = answer.errCode;
        else {
            // Recorded before m_link_up lets checkDriverSocket compare against it. If it cannot be
            // found it stays 0, and replacement is then not detected by this route.
            m_driver_inode = driver_socket_inode();
            m_link_up = true;
            return true;
        }
    }
    print_line("Communication with the kernel module failed (error code %d)\n", code);
    stopMessaging();
    return false;
}

// May be called on a link in any state, also twice, since each step tests whether its part exists.
// The order matters: the bye goes while the listener can still answer the driver, and the
// descriptors close only after the join.
void VX_ALSA_messaging::stopMessaging() {
    print_line("VX_ALSA_messaging stopping\n");
    m_link_up = false;
    // Must be set before wake_listener, as the woken thread tests this flag to leave its loop.
    m_stop = true;
    // A driver that went or was replaced since the hello gets no bye, because the one now there
    // was not greeted by this link.
    if (m_listening && !m_greeted_gone) {
        VX_ALSA_msg bye{};
        bye.id = VX_ALSA_Msg_Bye;
        VX_ALSA_msg answer{};
        sendMessage(&bye, &answer);
        std::free(answer.data);
    }
    if (m_thread_started) {
        // The real driver sends one more request after bye; the wake makes the stop
        // independent of it.
        wake_listener();
        ::pthread_join(m_thread, nullptr);
        m_thread_started = false;
    }
    m_listening = false;
    {
        // Taking the lock waits for an exchange in progress to finish; later calls find -1 and
        // return at once instead of using a closed descriptor.
        std::lock_guard<std::mutex> lock(m_request_lock);
        if (m_request_socket >= 0) ::close(m_request_socket);
        m_request_socket = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_answer_lock);
        const int s = m_listen_socket.exchange(-1);
        if (s >= 0) ::close(s);
    }
    if (m_wake_fd >= 0) ::close(m_wake_fd);
    m_wake_fd = -1;
    m_driver_lost = false;
    m_greeted_gone = false;  // closed: nothing reaches any driver now
    {
        std::lock_guard<std::mutex> lock(m_late_lock);
        m_driver_streams.clear();
        ++m_driver_epoch;
    }
    print_line("VX_ALSA_messaging stopped\n");
}

// Called by sendMessage with m_request_lock held, so it must not send anything itself. An error of
// 0 means an answer came; anything else is the errno of a refused send.
void VX_ALSA_messaging::note_exchange(std::int32_t id, int error, const char* call) const {
    if (!m_link_up) return;  // the start's hello and the stop's bye say for themselves
    if (error == 0) {
        // The exchange clears the flag and tells its former value in one step. checkDriverSocket
        // clears the same flag without the request lock, so only one of the two announces this
        // return.
        if (m_driver_lost.exchange(false)) {
            RV_LOG(5, "the driver is back (it answers request %d): the daemon starts again\n", int(id));
            // Set before wake_owner, so that an owner woken by it finds the return already
            // recorded.
            m_driver_returned = true;
            forget_streams();
            wake_owner();
        }
        return;
    }
    if (m_driver_lost.exchange(true)) return;  // said once, at the first refused send
    RV_LOG(4, "the driver is gone (request %d, %s: %s): its requests fail until it is back\n", int(id),
           call, std::strerror(error));
    forget_streams();
    wake_owner();  // it looks for the driver's return from now on
}

// Gives a number that identifies the driver's present socket, or 0 if the table cannot be read or
// holds no such socket.
std::uint64_t VX_ALSA_messaging::driver_socket_inode() const {
    // "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode", one socket a line.
    std::FILE* f = std::fopen("/proc/net/netlink", "re");
    if (f == nullptr) return 0;
    unsigned long long inode = 0;
    char line[256];
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        int protocol = -1;
        unsigned long port = 0;
        unsigned long long fields[6] = {};
        // The address column is skipped and not counted, hence nine conversions for ten columns.
        // The heading line fails at its first number, and a line for another protocol or port
        // resets inode so that the loop goes on.
        if (std::sscanf(line, "%*s %d %lu %llx %llu %llu %llu %llu %llu %llu", &protocol, &port, &fields[0],
                        &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &inode) != 9 ||
            protocol != m_driver_protocol || port != m_driver_port)
            inode = 0;
    }
    std::fclose(f);
    return inode;
}

// Detects a replacement even when no request failed in between. It returns true only to the caller
// that reports the change.
bool VX_ALSA_messaging::checkDriverSocket() {
    if (!m_link_up) return false;
    std::uint64_t known = m_driver_inode;
    if (known == 0) return false;
    const std::uint64_t now = driver_socket_inode();
    // No socket at all leaves the known number in place. If 5000 was known, 0 changes nothing, and
    // a later 6100 is still seen as a new driver.
    if (now == 0 || now == known) return false;
    // Of two threads that see the same new socket, one reports it.
    if (!m_driver_inode.compare_exchange_strong(known, now)) return false;
    if (m_driver_lost.exchange(false))
        RV_LOG(5, "the driver is back (its socket is there again): the daemon starts again\n");
    else
        RV_LOG(5, "the driver was replaced (its socket is another one): the daemon starts again\n");
    m_driver_returned = true;
    forget_streams();
    wake_owner();
    return true;
}

// Reads and clears in one step, so several returns before a call count as one.
bool VX_ALSA_messaging::takeDriverReturn() { return m_driver_returned.exchange(false); }

void VX_ALSA_messaging::noteDriverReturn() {
    RV_LOG(5, "the driver greets the daemon: it has started afresh, the daemon starts again\n");
    m_driver_returned = true;
    forget_streams();
    wake_owner();
}

// Everything known about the driver's streams ends here, and m_greeted_gone keeps stopMessaging
// from saying bye. Handles still waiting in m_late_streams stay there but no longer pass
// streamOfThisDriver.
void VX_ALSA_messaging::forget_streams() const {
    m_greeted_gone = true;
    std::lock_guard<std::mutex> lock(m_late_lock);
    m_driver_streams.clear();
    ++m_driver_epoch;
}

// An eventfd takes exactly eight bytes and adds them to its counter, so wakes that come before the
// owner reads merge into one. The descriptor does not block, and a failed write is ignored.
void VX_ALSA_messaging::wake_owner() const {
    if (m_owner_wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_owner_wake_fd, &one, sizeof one);
}

// The epoch must be the one in force before the add request was sent. If that was 4 and the driver
// went meanwhile, the current one is 5 and the handle is dropped.
void VX_ALSA_messaging::noteStreamAdded(std::uint64_t handle, unsigned epoch) {
    std::lock_guard<std::mutex> lock(m_late_lock);
    if (epoch != m_driver_epoch) return;  // answered by a driver that went meanwhile
    // When the set is full the handle is not recorded, and streamOfThisDriver then answers false
    // for it.
    if (m_driver_streams.size() < lim::driver_streams_max) m_driver_streams.insert(handle);
}

bool VX_ALSA_messaging::streamOfThisDriver(std::uint64_t handle) const {
    std::lock_guard<std::mutex> lock(m_late_lock);
    return m_driver_streams.count(handle) != 0;
}

void VX_ALSA_messaging::noteStreamRemoved(std::uint64_t handle) {
    std::lock_guard<std::mutex> lock(m_late_lock);
    m_driver_streams.erase(handle);
}

// Keeps the handle of a stream whose request had already timed out, so that it can be collected
// through takeLateStreams. Only a complete, successful add answer with an eight-byte handle
// counts; other late answers are dropped. Runs under m_request_lock and takes m_late_lock inside
// it.
void VX_ALSA_messaging::note_late_answer(const std::uint8_t* frame, std::size_t received) const {
    VX_ALSA_msg header{};
    read_header(header, frame, received);
    if (!frame_complete(received, header.dataSize)) return;
    if (header.id != VX_ALSA_Msg_AddRTPStream || header.errCode != 0 || header.dataSize != sizeof(std::uint64_t))
        return;
    std::uint64_t handle = 0;
    std::memcpy(&handle, frame + frame_header_size, sizeof handle);
    RV_LOG(4, "the driver made stream %#llx after the daemon gave up waiting for it\n",
           static_cast<unsigned long long>(handle));
    std::lock_guard<std::mutex> lock(m_late_lock);
    // When the list is full the oldest handle makes way for the new one.
    if (m_late_streams.size() >= lim::driver_late_streams_room) m_late_streams.erase(m_late_streams.begin());
    m_late_streams.push_back(handle);
    // The driver's own stream, for its removal.
    if (m_driver_streams.size() < lim::driver_streams_max) m_driver_streams.insert(handle);
}

// Hands out each waiting entry once. The handles stay in m_driver_streams until noteStreamRemoved
// is called for them.
std::vector<std::uint64_t> VX_ALSA_messaging::takeLateStreams() {
    std::lock_guard<std::mutex> lock(m_late_lock);
    std::vector<std::uint64_t> out;
    out.swap(m_late_streams);
    return out;
}

// The listener does not read this counter back, so after one wake its poll returns at once every
// time. Call it only after m_stop is set, or the loop would spin.
void VX_ALSA_messaging::wake_listener() {
    if (m_wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake_fd, &one, sizeof one);
}

// Returns 0 once a complete answer is in reply, even if its errCode reports an error, so callers
// test both. Negative results: -1 no socket or no exchange, -2 missing pointer, -3 too much data,
// -10 incomplete answer, -11 no memory. Data in reply comes from malloc and is the caller's to
// free. The lock is held for the whole exchange, because the frame buffer is shared and answers
// have to pair with their requests.
int VX_ALSA_messaging::sendMessage(VX_ALSA_msg* request, VX_ALSA_msg* reply) const {
    std::lock_guard<std::mutex> lock(m_request_lock);
    const int sock = m_request_socket;
    if (sock < 0) return -1;
    if (request == nullptr || reply == nullptr) return -2;
    if (request->dataSize > lim::driver_msg_max_data) return -3;
    if (request->dataSize != 0 && request->data == nullptr) return -2;

    // Repeated before every request; a socket already bound to this id stays as it is.
    const sockaddr_nl self = netlink_address(own_pid());
    (void)::bind(sock, reinterpret_cast<const sockaddr*>(&self), sizeof self);

    std::uint8_t* frame = m_request_frame;
    if (m_stand_in) {
        // An answer left over from a request that gave up waiting must not pair with this one.
        for (;;) {
            // Reads into the same buffer the request is built in, so this has to come before
            // build_frame. It ends when nothing is queued.
            const ssize_t n = ::recv(sock, frame, lim::driver_frame_buffer, MSG_DONTWAIT);
            if (n < 0) break;
            VX_ALSA_msg header{};
            read_header(header, frame, static_cast<std::size_t>(n));
            const auto late = std::find(m_given_up.begin(), m_given_up.end(), header.id);
            if (late != m_given_up.end()) m_given_up.erase(late);
            note_late_answer(frame, static_cast<std::size_t>(n));
        }
    }
    const std::size_t length = build_frame(frame, *request);

    sockaddr_nl driver = netlink_address(m_driver_port);
    sockaddr_nl from{};
    iovec iov{frame, length};
    msghdr out{};
    out.msg_name = &driver;
    out.msg_namelen = sizeof driver;
    out.msg_iov = &iov;
    out.msg_iovlen = 1;

    const ssize_t sent = ::sendmsg(sock, &out, 0);
    if (sent < 0) {
        // Saved at once, since perror may change errno before note_exchange uses it.
        const int error = errno;
        // While the driver is known to be gone, repeated refusals stay silent.
        if (!m_driver_lost) std::perror("sendmsg()");
        note_exchange(request->id, error, "sendmsg()");
        return static_cast<int>(sent);
    }

    // The request has been handed over by now, so the answer may overwrite it in the same buffer.
    iov = iovec{frame, lim::driver_frame_buffer};
    msghdr in{};
    in.msg_name = &from;
    in.msg_namelen = sizeof from;
    in.msg_iov = &iov;
    in.msg_iovlen = 1;
    ssize_t received = -1;
    if (!m_stand_in) {
        // The driver has queued its answer before our send returned.
        received = ::recvmsg(sock, &in, MSG_DONTWAIT);
    } else {
        // The end is fixed once, so frames from others, late answers and interrupted polls do not
        // lengthen the wait. Each round polls for what is left, and past the end a timeout of 0
        // takes one last look.
        const auto deadline = std::chrono::steady_clock::now() + lim::driver_stand_in_reply_wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{sock, POLLIN, 0};
            const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (r < 0 && errno == EINTR) continue;
            // A timeout does not set errno, so it is given a value for the perror below.
            if (r == 0) errno = EAGAIN;
            if (r <= 0) break;
            // The call overwrites this length with the size of the sender's address, so it is
            // restored each round.
            in.msg_namelen = sizeof from;
            received = ::recvmsg(sock, &in, MSG_DONTWAIT);
            if (received >= 0 && from.nl_pid != m_driver_port) {
                received = -1;  // not the driver's: keep waiting
                continue;
            }
            if (received >= 0) {
                // The answer to an earlier request that gave up waiting: keep waiting.
                VX_ALSA_msg header{};
                read_header(header, frame, static_cast<std::size_t>(received));
                const auto late = std::find(m_given_up.begin(), m_given_up.end(), header.id);
                // Say request 7 gave up and 9 is now waiting: a frame with id 7 is struck off the
                // list, kept if it made a stream, and the wait goes on. A frame too short for its
                // headers is not skipped here but fails as incomplete further down.
                if (static_cast<std::size_t>(received) >= frame_header_size && header.id != request->id &&
                    late != m_given_up.end()) {
                    m_given_up.erase(late);
                    note_late_answer(frame, static_cast<std::size_t>(received));
                    received = -1;
                    continue;
                }
            }
            break;
        }
    }
    if (received < 0) {
        // Sent but not answered: the driver is there (a send to a missing one is refused),
        // so this is its own failure, logged each time.
        std::perror("recvmsg()");
        if (m_stand_in) {
            if (m_given_up.size() >= lim::driver_late_streams_room) m_given_up.erase(m_given_up.begin());
            // Remembers the id so that its answer, if it still comes, is recognised by a later
            // call. When the list is full the oldest id goes first.
            m_given_up.push_back(request->id);
        }
        return -1;
    }
    // Comes before the frame is checked, because even an incomplete answer shows that the driver
    // is there.
    note_exchange(request->id, 0, nullptr);

    read_header(*reply, frame, static_cast<std::size_t>(received));
    reply->data = nullptr;  // the wire's address value is never a pointer of ours
    if (!frame_complete(static_cast<std::size_t>(received), reply->dataSize)) return -10;
    if (reply->dataSize == 0) return 0;
    void* copy = std::malloc(reply->dataSize);
    if (copy == nullptr) return -11;
    std::memcpy(copy, frame + frame_header_size, reply->dataSize);
    reply->data = copy;
    return 0;
}

// Uses a lock and buffer of its own, so the listener can answer the driver while another thread
// waits in sendMessage. Returns 0 when sent, -1 without a socket or on a failed send, and -2 for
// an unusable answer.
int VX_ALSA_messaging::replyMessage(VX_ALSA_msg* answer) {
    std::lock_guard<std::mutex> lock(m_answer_lock);
    const int sock = m_listen_socket;
    if (sock < 0) return -1;
    if (answer == nullptr || answer->dataSize > lim::driver_msg_max_data) return -2;
    if (answer->dataSize != 0 && answer->data == nullptr) return -2;

    const std::size_t length = build_frame(m_answer_frame, *answer);
    iovec iov{m_answer_frame, length};
    msghdr out{};
    sockaddr_nl driver = netlink_address(m_driver_port);
    if (m_stand_in) {
        out.msg_name = &driver;
        out.msg_namelen = sizeof driver;
    }
    out.msg_iov = &iov;
    out.msg_iovlen = 1;
    const ssize_t sent = ::sendmsg(sock, &out, 0);
    if (sent < 0) {
        std::perror("sendmsg()");
        return static_cast<int>(sent);
    }
    return 0;
}

// Answers with the request's id, errCode 999 and no data. Runs on the listener thread, and
// request->data points into that thread's receive buffer, so it must not be kept after the return.
int VX_ALSA_messaging::onReceiveMessage(VX_ALSA_msg* request) {
    if (m_listen_socket < 0 || request == nullptr) return -1;
    VX_ALSA_msg answer{};
    answer.id = request->id;
    answer.errCode = 999;
    return replyMessage(&answer);
}

void* VX_ALSA_messaging::listen_kernel_helper(void* self) {
    static_cast<VX_ALSA_messaging*>(self)->listen_kernel();
    return nullptr;
}

void VX_ALSA_messaging::listen_kernel() {
    std::uint8_t* buffer = new (std::nothrow) std::uint8_t[lim::driver_frame_buffer];
    if (buffer == nullptr) {
        print_line("Kernel received buffer allocation failed !\n");
        return;
    }
    // Copied once for the life of the thread. It stays valid because stopMessaging joins the
    // thread before it closes the socket.
    const int sock = m_listen_socket;

    while (!m_stop) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("poll()");
            break;
        }
        // If a frame and the wake arrive together, the frame is answered first and the stop flag
        // is tested after it.
        if (fds[0].revents == 0) continue;  // woken: the loop tests the stop flag
        const ssize_t received = ::recv(sock, buffer, lim::driver_frame_buffer, MSG_DONTWAIT);
        if (received <= 0) {
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            print_line("Received message error %d\n", static_cast<int>(received));
            continue;
        }
        VX_ALSA_msg request{};
        read_header(request, buffer, static_cast<std::size_t>(received));
        if (!frame_complete(static_cast<std::size_t>(received), request.dataSize)) {
            print_line("Received message dropped: %d bytes do not hold its %u data bytes\n",
                       static_cast<int>(received), request.dataSize);
            continue;
        }
        // The pointer sent in the message means nothing here and is replaced by the place of the
        // data in this buffer, or by null when there is none.
        request.data = request.dataSize != 0 ? buffer + frame_header_size : nullptr;
        onReceiveMessage(&request);
    }
    delete[] buffer;
}
