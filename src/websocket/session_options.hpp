// How the WebSocket sessions of one server behave: the largest message
// taken, how many received messages wait for the application, keep-alive
// pings and compression.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quelm_websocket {

struct SessionOptions {
    // A larger message closes the connection with 1009.
    std::size_t max_message_size = 16 * 1024 * 1024;
    // Received messages held for the application; once that many wait,
    // the connection is no longer read, so that TCP holds the client back.
    std::size_t max_queue = 64;
    // A ping this long after the last one; none: no pings.
    std::optional<std::chrono::milliseconds> ping_interval;
    // A ping unanswered this long fails the connection with 1011; none:
    // pings are sent but never waited for.
    std::optional<std::chrono::milliseconds> ping_timeout;
    // Negotiate permessage-deflate with a client that offers it.
    bool per_message_deflate = false;
};

}  // namespace quelm_websocket
