/*
 * Opens, runs and closes the UDP sockets of a multicast group. Receiving is a chain of single
 * reads: start() arms one, handle_receive() emits its datagram and arms the next, so one buffer
 * and one sender endpoint serve them in turn. stop() clears started_, closes the socket and polls
 * the count of running deliveries, all under the recursive mutex they share. Sending is one
 * blocking call on a socket prepared by the constructor. Set-up and send failures are printed,
 * while unusable addresses raise from the constructors.
 */
#include "sap/multicast.h"

#include <cstdio>
#include <exception>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "sap/address.h"

namespace sap::multicast {

namespace asio = boost::asio;
using boost::asio::ip::udp;

receiver::receiver(const std::string& group, int port, const std::string& interface_address,
                   std::shared_ptr<asio::io_service> loop)
    : io_service_(std::move(loop)), socket_(*io_service_), listen_endpoint_(asio::ip::address_v4::any(), port) {
    const auto group_address = parse_ipv4(group, "receiver group");
    const auto if_address = parse_ipv4(interface_address, "receiver interface");

    boost::system::error_code ec;
    // Runs once: break leaves at the first failing step, so ec still holds that step's error after
    // the block.
    do {
        socket_.open(udp::v4(), ec);
        if (ec) break;
        // Set before bind(), where it takes effect, so that another socket with the same option
        // can share the port.
        socket_.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) break;
        socket_.set_option(asio::ip::multicast::join_group(group_address, if_address), ec);
        if (ec) break;
        socket_.bind(listen_endpoint_, ec);
    } while (false);
    if (ec) {
        std::printf("sap::receiver::receiver error: %s (%d)\n", ec.message().c_str(), ec.value());
        std::fflush(stdout);
        return;
    }
    // Reached only when each step succeeded. While it is false, start() arms no read and
    // handle_receive() drops what it gets.
    started_ = true;
}

receiver::~receiver() {
    error_signal.disconnect_all_slots();
    data_signal.disconnect_all_slots();
    stop();
}

bool receiver::start() {
    if (started_) start_receive();
    return started_;
}

// The receiver must already be owned by a shared_ptr, or shared_from_this() throws
// std::bad_weak_ptr; the constructor therefore cannot start the cycle itself.
void receiver::start_receive() {
    // Held while the receive is started so that stop() never closes the socket under it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The pending read holds the receiver weakly: a read whose loop has stopped never
    // completes, and must not keep the receiver (and the loop it holds) for ever. Closing
    // the socket, as stop() and the destructor do, ends the read without touching data_.
    std::weak_ptr<receiver> weak = shared_from_this();
    // The read writes into data_ and sender_endpoint_, so only one may be pending; the next is
    // armed after the slots have returned.
    socket_.async_receive_from(asio::buffer(data_), sender_endpoint_,
                               [weak](const boost::system::error_code& error, std::size_t bytes) {
                                   // The locked pointer keeps the receiver alive until the
                                   // delivery returns, even if a slot drops the last other
                                   // reference.
                                   if (auto self = weak.lock()) self->handle_receive(error, bytes);
                               });
}

void receiver::handle_receive(const boost::system::error_code& error, std::size_t bytes) {
    {
        // Counted only once running: stop() waits for a delivery under way, never for a
        // read that may not complete.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!started_) return;
        ++m_iPendingIOCounter;
    }
    // Counts the delivery down on each way out, an exception from error_signal included; without
    // that stop() would wait its full time.
    struct pending_done {
        receiver* r;
        ~pending_done() {
            std::lock_guard<std::recursive_mutex> lock(r->mutex_);
            --r->m_iPendingIOCounter;
        }
    } done{this};

    // Closing or cancelling the socket completes the read with this error, and the chain ends
    // here.
    if (error == asio::error::operation_aborted) return;
    if (error) error_signal(error);
    // With message_size the datagram did not fit data_, and the part that did is still delivered.
    // Other errors end the chain, as the next read is armed only at the end of this method.
    if (error && error != asio::error::message_size) return;
    // A throwing handler must not end the cycle: the interface would stay deaf for good.
    try {
        data_signal(sender_endpoint_, std::string(data_.data(), std::min(bytes, data_.size())));
    } catch (const std::exception& e) {
        std::printf("sap::receiver: datagram handler failed: %s\n", e.what());
        std::fflush(stdout);
    } catch (...) {
        std::printf("sap::receiver: datagram handler failed\n");
        std::fflush(stdout);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // stop() may have run on another thread during the delivery, so the flag is read again under
    // the lock.
    if (started_) start_receive();
}

void receiver::stop() {
    boost::system::error_code ec;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Cleared under the lock handle_receive() counts itself in: a delivery is either counted
        // already or sees false and leaves.
        started_ = false;
        socket_.cancel(ec);
        // cancel() fails on a socket that is not open, as when the destructor stops an already
        // stopped receiver; only the result of close() is worth printing.
        ec.clear();
        socket_.close(ec);
    }
    if (ec) {
        std::printf("sap::receiver::~receiver() error: %s (%d)\n", ec.message().c_str(), ec.value());
        std::fflush(stdout);
    }
    for (int retry = tools::limits::sap_receiver_stop_polls - 1; retry >= 0; --retry) {
        int pending;
        {
            // Held just for the reading, since an ending delivery needs the same mutex to count
            // itself down.
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            pending = m_iPendingIOCounter;
        }
        if (pending <= 0) return;
        std::printf("iRetryCounter = %i, m_iPendingIOCounter: %i\n", retry, pending);
        std::fflush(stdout);
        std::this_thread::sleep_for(tools::limits::sap_receiver_stop_poll_interval);
    }
    std::printf("sap::receiver never terminates %i\n", -1);
    std::fflush(stdout);
}

sender::sender(const std::string& group, int port, const std::string& interface_address,
               std::shared_ptr<asio::io_service> loop)
    : io_service_(std::move(loop)), socket_(*io_service_) {
    const auto group_address = parse_address(group);
    const auto if_address = parse_ipv4(interface_address, "sender interface");
    // Past this line the group is IPv4, which to_v4() below relies on.
    if (!group_address.is_v4()) parse_ipv4(group, "sender group");  // refuses with a log line
    destination_ = udp::endpoint(group_address, static_cast<unsigned short>(port));

    boost::system::error_code ec;
    do {
        socket_.open(destination_.protocol(), ec);
        if (ec) break;
        socket_.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) break;
        socket_.set_option(asio::ip::multicast::join_group(group_address.to_v4(), if_address), ec);
        if (ec) break;
        // Without it the kernel picks the interface by route, whatever address is bound.
        socket_.set_option(asio::ip::multicast::outbound_interface(if_address), ec);
        if (ec) break;
        socket_.set_option(asio::socket_base::debug(true), ec);
        if (ec) break;
        // Gives the datagrams this interface address and port as their source.
        socket_.bind(udp::endpoint(if_address, static_cast<unsigned short>(port)), ec);
    } while (false);
    if (ec) {
        std::printf("sap::sender::sender() error: %s (%d)\n", ec.message().c_str(), ec.value());
        std::fflush(stdout);
    }
}

sender::~sender() {
    boost::system::error_code ec;
    socket_.cancel(ec);
    // On a socket that is not open cancel() reports bad_descriptor: there is nothing to close and
    // nothing to print.
    if (!ec) socket_.close(ec);
    if (ec && ec != asio::error::bad_descriptor) {
        std::printf("sap::sender::~sender() error: %s (%d)\n", ec.message().c_str(), ec.value());
        std::fflush(stdout);
    }
}

void sender::send(const std::string& datagram) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(datagram), destination_, MSG_NOSIGNAL, ec);
    if (ec) {
        std::printf("sap::sender::send error: %s (%d)\n", ec.message().c_str(), ec.value());
        std::fflush(stdout);
    }
}

}  // namespace sap::multicast
