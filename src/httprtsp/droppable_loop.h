#pragma once
// An event loop whose pending completions can be destroyed without running them, as its
// destructor does. A completion holds its connection and a connection holds the loop: left
// queued in a stopped loop, that cycle would keep both forever.

#include <boost/asio/io_service.hpp>

namespace httprtsp {

class droppable_loop : public boost::asio::io_service {
public:
    // Only once no thread runs the loop and nothing posts to it any more.
    void drop_pending() { shutdown(); }
};

}  // namespace httprtsp
