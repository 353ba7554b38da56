/*
 * Serves the simulated driver over one netlink socket: a background thread receives frames, has
 * the model answer the requests and sends the answers back. Other threads can inject driver
 * requests meanwhile; the answers arrive on the same socket, are told apart by the sender's port
 * and are handed over through m_answer under its lock. Injection works only after a hello (id 20)
 * has shown which port the daemon uses. The thread starts last in construction and is joined
 * before the descriptors are closed.
 */
#include "daemon/driver_sim/driver_endpoint.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace driver_sim {

namespace {

constexpr std::size_t receive_room = 2048;  // more than any legal frame: nothing is cut

template <typename T>
T get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Writes in place and never grows the buffer: off + sizeof v must already lie within it.
template <typename T>
void set(std::vector<std::uint8_t>& out, std::size_t off, T v) {
    std::memcpy(out.data() + off, &v, sizeof v);
}

sockaddr_nl address(std::uint32_t port) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    return a;
}

}  // namespace

// Fields not set here, such as the netlink type and sequence, stay zero from the buffer's initial
// fill.
std::vector<std::uint8_t> frame::encode(const message& m, std::uint32_t port_id,
                                        std::optional<std::uint32_t> announced) {
    // Rounds the frame up to a multiple of 4: one data byte gives 41, sent as 44.
    const std::size_t used = frame::data + m.data.size();
    std::vector<std::uint8_t> out((used + 3) / 4 * 4, 0);
    set<std::uint32_t>(out, frame::length, static_cast<std::uint32_t>(out.size()));
    set<std::uint16_t>(out, frame::flags, 0);
    set<std::uint32_t>(out, frame::port, port_id);
    set<std::int32_t>(out, frame::id, m.id);
    set<std::int32_t>(out, frame::err_code, m.err_code);
    // An announced size changes only this field; the bytes sent stay the same, so a 4-byte answer
    // announced as 1001 still travels in a 44-byte frame.
    set<std::uint32_t>(out, frame::data_size,
                       announced ? *announced : static_cast<std::uint32_t>(m.data.size()));
    std::copy(m.data.begin(), m.data.end(), out.begin() + frame::data);
    return out;
}

endpoint::endpoint(std::shared_ptr<model> m, std::uint32_t port) : m_model(std::move(m)) {
    // Bit 29 keeps this port apart from the plain pid and from the listener port with bit 30, so
    // all three can be bound within one process. For pid 1234 (0x4D2) they are 0x200004D2, 0x4D2
    // and 0x400004D2.
    m_port = port != 0 ? port : (static_cast<std::uint32_t>(::getpid()) | 0x20000000u);
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (m_socket < 0) throw std::runtime_error(std::string("driver sim socket: ") + std::strerror(errno));
    const sockaddr_nl self = address(m_port);
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(m_socket);
        throw std::runtime_error("driver sim bind " + std::to_string(m_port) + ": " + std::strerror(e));
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        ::close(m_socket);
        throw std::runtime_error("driver sim eventfd");
    }
    // Started last: serve uses both descriptors, and a throw further up must not leave a running
    // thread behind.
    m_thread = std::thread([this] { serve(); });
}

// The flag is set before the wake-up, so the loop sees it when poll returns. The join comes before
// the closes, so the thread never polls a closed descriptor; an answer being delayed is slept out
// first.
endpoint::~endpoint() {
    m_stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_socket);
    ::close(m_wake);
}

void endpoint::send_to(std::uint32_t port, const std::vector<std::uint8_t>& bytes) {
    const sockaddr_nl to = address(port);
    // A daemon that went away refuses: nothing to do about it here.
    (void)::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

void endpoint::serve() {
    std::vector<std::uint8_t> buf(receive_room);
    while (!m_stop) {
        // poll has no timeout, so an idle loop learns of the stop only through m_wake.
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // After EINTR revents still holds its initial 0, so the next line simply starts the loop
        // again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents == 0) continue;
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        // The cast keeps the comparison signed: a failed receive (-1) would otherwise turn into a
        // huge unsigned number and pass. From here on the whole header is known to be present.
        if (n < static_cast<ssize_t>(frame::data)) continue;  // nothing we can read as a frame
        const std::uint8_t* b = buf.data();
        message msg;
        msg.id = get<std::int32_t>(b + frame::id);
        msg.err_code = get<std::int32_t>(b + frame::err_code);
        const auto size = get<std::uint32_t>(b + frame::data_size);
        const std::size_t have = static_cast<std::size_t>(n) - frame::data;
        // Takes the smaller of the claimed and received sizes: a claim of 5 with 8 bytes present
        // drops the padding, and a claim of 1001 with 8 present reads only those 8.
        msg.data.assign(b + frame::data, b + frame::data + std::min<std::size_t>(size, have));

        // Whatever comes from a listener port is an answer, also from a daemon this driver
        // never greeted (it came in place of another): taken as a request, its answer and
        // the request after bye would both go back to that listener, which answers each,
        // and the frames would double until both sides block on full queues.
        const std::uint32_t daemon = m_daemon_port;
        if (from.nl_pid == listener_port_of(from.nl_pid)) {
            std::lock_guard<std::mutex> lock(m_answer_lock);
            // Only the first frame during a wait is kept; further ones are counted as unpaired.
            if (m_waiting && !m_answer && daemon != 0 && from.nl_pid == listener_port_of(daemon)) {
                m_answer = std::move(msg);
                m_answer_ready.notify_all();
            } else {
                ++m_unpaired;
            }
            continue;
        }

        const auto a = m_model->handle(msg, get<std::uint32_t>(b + frame::length),
                                       get<std::uint16_t>(b + frame::flags),
                                       get<std::uint32_t>(b + frame::port));
        // Set before the answer goes out, so a daemon that has its hello answered can already be
        // sent injected requests. A fault that drops the answer does not prevent it.
        if (msg.id == 20) m_daemon_port = from.nl_pid;
        if (!a) continue;
        // Sleeps outside the model's lock, so tests can still query the model, but an inject
        // waiting meanwhile uses up its time.
        if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
        send_to(from.nl_pid, frame::encode(a->msg, m_port, a->announced));
        if (msg.id == 21) {
            // The real driver releases the daemon's listener with one more request.
            send_to(listener_port_of(from.nl_pid), frame::encode(message{21, 0, {}}, m_port));
        }
    }
}

std::optional<message> endpoint::inject(std::int32_t id, const std::vector<std::uint8_t>& data,
                                        std::chrono::milliseconds wait) {
    // Held through the whole wait, so a second caller cannot reset the answer the first is waiting
    // for.
    std::lock_guard<std::mutex> serial(m_inject_lock);
    const std::uint32_t daemon = m_daemon_port;
    if (daemon == 0) return std::nullopt;
    std::unique_lock<std::mutex> lock(m_answer_lock);
    m_answer.reset();
    // Set before sending, or a quick answer would be counted as unpaired. The lock is released for
    // the send itself.
    m_waiting = true;
    lock.unlock();
    send_to(listener_port_of(daemon), frame::encode(message{id, 0, data}, m_port));
    lock.lock();
    // The predicate covers spurious wake-ups and an answer that arrived before the wait began.
    m_answer_ready.wait_for(lock, wait, [this] { return m_answer.has_value(); });
    m_waiting = false;
    return std::exchange(m_answer, std::nullopt);
}

// Does not set the waiting flag, so a reply to these bytes counts as unpaired unless an inject
// happens to be waiting.
bool endpoint::inject_raw(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t daemon = m_daemon_port;
    if (daemon == 0) return false;
    const sockaddr_nl to = address(listener_port_of(daemon));
    return ::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

}  // namespace driver_sim
