#include "device/standard_session_resolver.h"

#include <boost/asio/post.hpp>

#include "tools/resolver.h"

namespace device {

standard_session_resolver::standard_session_resolver(std::weak_ptr<standard_session_resolver_callback> callback)
    : callback_(std::move(callback)) {
    std::shared_ptr<boost::asio::io_service> loop;
    if (auto sink = callback_.lock()) loop = sink->delivery_loop();
    if (!loop && tools::resolver::manager::is_item<boost::asio::io_service>(0))
        loop = tools::resolver::get<boost::asio::io_service>(0);
    if (!loop) return;
    delivery_loop_ = loop;
    strand_ = std::make_unique<boost::asio::io_service::strand>(*loop);
}

void standard_session_resolver::post_delivery(std::function<void()> work) {
    // Held while posting: the strand lives in the loop's services. A stopped loop (the
    // device going) would keep the work, and the resolver it holds, until the loop object
    // goes, which may be after the event loop whose timers and sockets the resolver holds.
    if (auto loop = delivery_loop_.lock(); loop && !loop->stopped()) {
        strand_->post(std::move(work));
        return;
    }
    boost::asio::post(*tools::resolver::get<boost::asio::io_service>(0), std::move(work));
}

}  // namespace device
