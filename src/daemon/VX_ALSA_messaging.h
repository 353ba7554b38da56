#pragma once
// The daemon's only channel to the kernel audio driver: two netlink sockets.
//   - requests (protocol 31): the daemon sends one and reads the answer at once;
//   - driver requests (protocol 29): a listener thread receives each one, hands it to
//     onReceiveMessage and sends the answer back on the same socket.
//
// Frames are one netlink message each, host byte order:
//   0  u32 netlink length (40 + dataSize, rounded up to 4)   4 u16 type   6 u16 flags (0)
//   8  u32 sequence   12 u32 port id (our process id)   16 VX_ALSA_msg   40 data
//
// Stand-in transport (builds with TOVREN_DRIVER_STAND_IN): when the environment holds
// TOVREN_DRIVER=usersock:<port id> at start, both sockets are NETLINK_USERSOCK and talk to
// that port instead of the kernel. The request socket keeps our process id; the listener
// binds driver_stand_in_listener_port(pid), since two sockets of one protocol cannot share
// an id. Only this transport waits (bounded) for an answer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include <pthread.h>

// Message header, 24 bytes in memory and on the wire.
struct VX_ALSA_msg {
    std::int32_t id;       // a VX_ALSA_msg_id
    std::int32_t errCode;  // 0 in a request; the answering side's result in an answer
    std::uint32_t dataSize;
    std::uint32_t reserved;  // padding, never interpreted
    union {
        void* data;  // in memory: the data bytes (null without data)
        std::uint64_t wire_address;  // on the wire: the sender's address value, never read
    };
};
static_assert(sizeof(VX_ALSA_msg) == 24, "driver message header is 24 bytes");

enum VX_ALSA_msg_id : std::int32_t {
    VX_ALSA_Msg_StartALSA = 0,
    VX_ALSA_Msg_StopALSA = 1,
    VX_ALSA_Msg_ResetALSA = 2,
    VX_ALSA_Msg_StartIO = 3,
    VX_ALSA_Msg_StopIO = 4,
    VX_ALSA_Msg_SetSampleRate = 5,
    VX_ALSA_Msg_GetSampleRate = 6,
    VX_ALSA_Msg_GetAudioMode = 7,
    VX_ALSA_Msg_SetAudioMode = 8,
    VX_ALSA_Msg_SetTICFrameSizeAt1FS = 9,
    VX_ALSA_Msg_SetMaxTICFrameSize = 10,
    VX_ALSA_Msg_GetNumberOfInputs = 13,
    VX_ALSA_Msg_GetNumberOfOutputs = 14,
    VX_ALSA_Msg_SetInterfaceName = 15,
    VX_ALSA_Msg_AddRTPStream = 16,
    VX_ALSA_Msg_RemoveRTPStream = 17,
    VX_ALSA_Msg_Hello = 20,
    VX_ALSA_Msg_Bye = 21,
    VX_ALSA_Msg_SetMasterOutputVolume = 23,
    VX_ALSA_Msg_SetMasterOutputSwitch = 24,
    VX_ALSA_Msg_GetMasterOutputVolume = 25,
    VX_ALSA_Msg_GetMasterOutputSwitch = 26,
    VX_ALSA_Msg_SetPlayoutDelay = 27,
    VX_ALSA_Msg_GetRTPStreamStatus = 29,
    VX_ALSA_Msg_SetPTPConfig = 30,
    VX_ALSA_Msg_GetPTPConfig = 31,
    VX_ALSA_Msg_GetPTPStatus = 32,
};

// Port id of the listener socket on the stand-in transport: our pid with bit 30 set
// (pids stay below 2^22; the kernel's automatic ids are negative).
constexpr std::uint32_t driver_stand_in_listener_port(std::uint32_t pid) { return pid | 0x40000000u; }

class VX_ALSA_messaging {
public:
    VX_ALSA_messaging();
    // Frees the buffers only; the owner calls stopMessaging before.
    virtual ~VX_ALSA_messaging();
    VX_ALSA_messaging(const VX_ALSA_messaging&) = delete;
    VX_ALSA_messaging& operator=(const VX_ALSA_messaging&) = delete;

    // Opens both sockets, starts the listener and completes the hello. False leaves the
    // link closed.
    bool startMessaging();
    // Ends the listener (bye while it listens to the driver it greeted) and closes both
    // sockets; idempotent.
    void stopMessaging();

    // Sends one request and fills reply with the answer. 0 when an answer was read (its own
    // result is reply->errCode); else -1 not open, -2 argument missing, -3 request too
    // large, -10 answer malformed or cut, -11 no memory, or the failed system call's result.
    // reply->data is a malloc'ed copy of the answer's data that the caller free()s, or null.
    // Thread-safe: requests are serialised.
    int sendMessage(VX_ALSA_msg* request, VX_ALSA_msg* reply) const;

    // Sends the answer to a driver request (from onReceiveMessage). -1 not open,
    // -2 too large, or the failed send's result; else 0.
    int replyMessage(VX_ALSA_msg* answer);

    // A driver that is unloaded or restarted while the link is open fails every request
    // (each poll of the device's tick) and, once back, has lost what the start gave it.
    // The link notes both transitions once each: the first refused send since the driver
    // last answered (no one receives: logged, later refusals are quiet), and the first
    // answer after that. A request sent but not answered is the driver's own failure, not
    // its absence. driverLost: requests fail because the driver is gone.
    // A driver restarted between two requests refuses none of them, yet has lost all the
    // same: checkDriverSocket compares the driver's netlink socket (its inode, as
    // /proc/net/netlink lists it) with the one that answered the hello; another socket is
    // another driver. Nothing polls it while the driver is there: the device's tick calls it
    // before it asks the driver about any stream, and the owner calls it while the driver
    // is lost, to see it back at once. A driver that greets the daemon on its own is back
    // too. Any thread.
    // takeDriverReturn: true once per return noticed since the link started; whoever owns
    // the start (the network watch) then runs the whole start again. driverReturnPending:
    // whether it would be true now, without taking it. Both read a flag only.
    // ownerWakeFd: readable (an eventfd, drained by the owner) when the driver was lost or
    // came back; valid for the object's life, whether the link is open or not.
    bool driverLost() const { return m_driver_lost; }
    // The driver greeted at the start went (lost, returned or replaced since): the stop
    // sends it no bye, and its owner tells the one there now nothing of the old start.
    bool greetedDriverGone() const { return m_greeted_gone; }
    bool checkDriverSocket();
    bool takeDriverReturn();
    bool driverReturnPending() const { return m_driver_returned; }
    int ownerWakeFd() const { return m_owner_wake_fd; }

    // The streams of the driver that answers now, as it gave them (an add's answer, or one
    // that came late). A driver that went took its streams with it: the link forgets them
    // when it notices the loss, a return or a replacement, and at each start and stop, so
    // that nothing about a stream of a driver that went reaches the next one. An add
    // records its handle only when no such change came between its request and its
    // answer (driverEpoch taken before the request).
    unsigned driverEpoch() const { return m_driver_epoch; }
    void noteStreamAdded(std::uint64_t handle, unsigned epoch);
    bool streamOfThisDriver(std::uint64_t handle) const;
    void noteStreamRemoved(std::uint64_t handle);

    // An answer that comes after its request gave up waiting (stand-in transport: one under
    // the id of a request that gave up) is not taken for a later request's: it is dropped, and when it tells of a stream the driver
    // made, that stream's handle is kept (at most driver_late_streams_room, the oldest
    // goes first) for the owner to remove. Each handle is given once.
    std::vector<std::uint64_t> takeLateStreams();

protected:
    // Runs on the listener thread for every driver request; request->data points into the
    // receive buffer and is valid during the call only. The base answers errCode 999.
    virtual int onReceiveMessage(VX_ALSA_msg* request);
    // A driver that greets the daemon on its own has started afresh.
    void noteDriverReturn();

private:
    static void* listen_kernel_helper(void* self);
    void listen_kernel();
    void wake_listener();
    // The inode of the driver's socket in this network namespace, 0 when none is listed.
    std::uint64_t driver_socket_inode() const;
    // The driver's streams went with it (see noteStreamAdded).
    void forget_streams() const;
    void wake_owner() const;
    // After each exchange while the link is up: error 0 when the driver answered, else the
    // errno of the refused send.
    void note_exchange(std::int32_t id, int error, const char* call) const;
    // An answer of `received` bytes in frame that belongs to no waiting request.
    void note_late_answer(const std::uint8_t* frame, std::size_t received) const;

    // m_request_lock guards the request frame buffer and the request socket descriptor:
    // held for one send and its answer read only, never while calling out. A rate change
    // runs on the listener thread under the device mutex and the I/O pool calls driver
    // hooks under the device mutex, so holding it longer would deadlock. Only m_late_lock is
    // taken inside it.
    // Rank 14 in src/THREADS.md.
    mutable std::mutex m_request_lock;
    std::uint8_t* m_request_frame;  // outgoing request, then its answer
    int m_request_socket = -1;
    // Ids of the requests that gave up waiting (stand-in transport), oldest first: an
    // answer under one of them that arrives while another request waits is theirs.
    mutable std::vector<std::int32_t> m_given_up;

    // m_late_lock guards m_late_streams and m_driver_streams; a leaf lock (taken inside
    // m_request_lock).
    // Rank 15 in src/THREADS.md.
    mutable std::mutex m_late_lock;
    mutable std::vector<std::uint64_t> m_late_streams;
    mutable std::set<std::uint64_t> m_driver_streams;
    // Moves on (under m_late_lock) whenever the streams are forgotten.
    mutable std::atomic<unsigned> m_driver_epoch{0};

    // m_answer_lock guards the answer frame buffer and its send; a leaf lock.
    // Rank 15 in src/THREADS.md.
    std::mutex m_answer_lock;
    std::uint8_t* m_answer_frame;
    std::atomic<int> m_listen_socket{-1};
    int m_wake_fd = -1;  // eventfd: stop wakes the listener without the driver's help

    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_stop{false};
    bool m_thread_started = false;  // start/stop run on one thread (the main thread)
    pthread_t m_thread{};

    std::atomic<bool> m_link_up{false};  // from the answered hello to the stop
    mutable std::atomic<bool> m_driver_lost{false};
    mutable std::atomic<bool> m_driver_returned{false};
    mutable std::atomic<bool> m_greeted_gone{false};
    int m_owner_wake_fd = -1;  // eventfd, for the object's life

    // Transport chosen at start.
    bool m_stand_in = false;
    std::uint32_t m_driver_port = 0;  // 0: the kernel
    int m_driver_protocol = 0;         // the protocol of the driver's socket that takes requests
    // Its socket since the hello was answered (or since a replacement was noticed); 0:
    // unknown.
    std::atomic<std::uint64_t> m_driver_inode{0};
};
