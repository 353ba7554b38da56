#pragma once

#include <string>

#include "httprtsp/message.h"

namespace httprtsp {

// One piece of a chunked body; without a body (or with an empty one) the last chunk.
class chunk : public message {
public:
    chunk() = default;

    // Rewrites size_line so that the returned buffers can point into it.
    buffers to_buffers() const override;
    std::string to_string() const override;

    mutable std::string size_line;
};

}  // namespace httprtsp
