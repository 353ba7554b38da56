#pragma once
// Serves a simulated driver on a NETLINK_USERSOCK socket, the way the daemon's stand-in
// transport expects: requests arrive from the daemon's request socket (its pid) and are
// answered there; driver requests go to its listener socket, bound to pid | 2^30, and
// their answers come back from that port. After answering bye, one more request goes to
// the listener, as the real driver does.
//
// The frame codec here is the simulator's own (offsets below), not the daemon's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/driver_sim/driver_model.h"

namespace driver_sim {

constexpr std::uint32_t listener_port_of(std::uint32_t request_port) { return request_port | 0x40000000u; }

// Frame layout: netlink header (length, type, flags, sequence, port id), message header
// (id, errCode, dataSize, 4 padding bytes, 8-byte address field), data.
namespace frame {
constexpr std::size_t length = 0, flags = 6, port = 12, id = 16, err_code = 20, data_size = 24,
                      data = 40;
std::vector<std::uint8_t> encode(const message& m, std::uint32_t port_id,
                                 std::optional<std::uint32_t> announced = std::nullopt);
}  // namespace frame

// How long an injected driver request waits for its answer.
constexpr std::chrono::milliseconds inject_answer_wait{5000};

class endpoint {
public:
    // Binds the port (0: pid | 2^29) and starts serving; throws std::runtime_error.
    endpoint(std::shared_ptr<model> m, std::uint32_t port = 0);
    ~endpoint();
    endpoint(const endpoint&) = delete;
    endpoint& operator=(const endpoint&) = delete;

    std::uint32_t port() const { return m_port; }
    // The daemon's request port, learnt from its last hello (0 before).
    std::uint32_t daemon_port() const { return m_daemon_port; }
    model& driver() { return *m_model; }

    // Sends a driver request to the daemon's listener and waits for its answer, while the
    // model keeps answering the daemon's own requests. nullopt: no daemon or no answer.
    std::optional<message> inject(std::int32_t id, const std::vector<std::uint8_t>& data,
                                  std::chrono::milliseconds wait = inject_answer_wait);
    // Sends raw bytes to the daemon's listener (malformed frames); false when not sent.
    bool inject_raw(const std::vector<std::uint8_t>& bytes);
    // Frames that came from the listener port without an injected request waiting
    // (the answer to the request after bye, late answers).
    unsigned unpaired_answers() const { return m_unpaired; }

private:
    void serve();
    void send_to(std::uint32_t port, const std::vector<std::uint8_t>& bytes);

    std::shared_ptr<model> m_model;
    int m_socket = -1;
    int m_wake = -1;
    std::uint32_t m_port = 0;
    std::atomic<std::uint32_t> m_daemon_port{0};
    std::atomic<unsigned> m_unpaired{0};
    std::atomic<bool> m_stop{false};

    // m_inject_lock serialises injected requests (one outstanding at a time); taken
    // before m_answer_lock, never the reverse.
    std::mutex m_inject_lock;
    // m_answer_lock guards the waiting flag and the delivered answer.
    std::mutex m_answer_lock;
    std::condition_variable m_answer_ready;
    bool m_waiting = false;
    std::optional<message> m_answer;

    std::thread m_thread;
};

}  // namespace driver_sim
