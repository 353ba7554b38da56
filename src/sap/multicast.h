#pragma once
// UDP multicast endpoints of SAP: a receiver that joins a group on one interface and
// hands each datagram to a signal, and a sender bound to one interface address.
// Both print their errors on standard output.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/signals2/signal.hpp>

#include "tools/limits.h"

namespace sap::multicast {

class receiver : public std::enable_shared_from_this<receiver> {
public:
    using error_signal_type = boost::signals2::signal<void(const boost::system::error_code&)>;
    using data_signal_type =
        boost::signals2::signal<void(const boost::asio::ip::udp::endpoint& from, const std::string& datagram)>;

    // Sets up the socket (reuse, join on the interface, bind to the wildcard address).
    // Addresses that are not IPv4 address texts raise boost::system::system_error
    // (EINVAL); a socket set-up failure is printed and leaves the receiver silent.
    receiver(const std::string& group, int port, const std::string& interface_address,
             std::shared_ptr<boost::asio::io_service> loop);
    virtual ~receiver();
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Starts the receive cycle when the set-up succeeded; returns whether it did.
    bool start();
    void start_receive();
    void handle_receive(const boost::system::error_code& error, std::size_t bytes);
    // Closes the socket and waits (3 s at most) for a delivery under way; a read still
    // pending (its loop may have stopped) is not waited for and delivers nothing.
    void stop();

    boost::asio::io_service& io_service() { return *io_service_; }

    error_signal_type error_signal;  // receive errors; nothing in the daemon listens
    data_signal_type data_signal;    // one emission per datagram, never concurrently

private:
    std::shared_ptr<boost::asio::io_service> io_service_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint listen_endpoint_;
    boost::asio::ip::udp::endpoint sender_endpoint_;
    std::array<char, tools::limits::sap_datagram_max> data_{};
    std::atomic<bool> started_{false};
    // Rank 14 in src/THREADS.md; the SAP service locks may be taken inside.
    std::recursive_mutex mutex_;  // the counter, and starting a receive against closing
    int m_iPendingIOCounter = 0;  // deliveries running now
};

class sender {
public:
    // Sets up the socket (reuse, join, outgoing interface, SO_DEBUG, bind to the
    // interface address and port). Bad addresses raise like the receiver's; set-up
    // failures are printed and make later sends fail.
    sender(const std::string& group, int port, const std::string& interface_address,
           std::shared_ptr<boost::asio::io_service> loop);
    virtual ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    // One datagram to the group, blocking; failures are printed, never raised.
    void send(const std::string& datagram);

    boost::asio::io_service& io_service() { return *io_service_; }

private:
    std::shared_ptr<boost::asio::io_service> io_service_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint destination_;
};

}  // namespace sap::multicast
