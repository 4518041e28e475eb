// MessageQueue: carries a WebSocket's incoming events from the
// connection's reader (producer, an asio coroutine) to the application's
// receive() calls (consumer, one event loop's thread).
//
// Bounded in messages and in bytes: while it is full the reader stops
// reading from the socket, so TCP holds back a client that sends faster
// than the application receives. The producer never blocks a thread: it
// awaits room. The consumer never waits here either: when it finds nothing
// it is marked as waiting, and the next push tells the producer to wake it
// (through the loop's own work queue, which the caller owns).
//
// The stream ends with one disconnect event; once the consumer has taken
// it, every later take gets it again, and nothing is accepted after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "channel/wake_signal.hpp"
#include "channel/websocket_messages.hpp"

namespace quelm_channel {

inline constexpr std::size_t incoming_message_capacity = 64;
inline constexpr std::size_t incoming_byte_limit = 1024 * 1024;

class MessageQueue {
public:
    explicit MessageQueue(boost::asio::any_io_executor executor, std::size_t capacity = incoming_message_capacity,
                          std::size_t byte_limit = incoming_byte_limit);

    // --- producer side (the reader) ---
    enum class Pushed {
        queued,
        queued_wake,  // the consumer waits: wake it
        dropped,      // ended, or the consumer is gone
    };
    // Never blocks; an empty queue takes an event of any size. The caller
    // keeps to the bounds by awaiting room first.
    Pushed push(WebSocketEvent event);
    // The final event; later pushes are dropped.
    Pushed end(std::uint16_t code);
    bool has_room() const;
    // Returns once there is room, the consumer is gone, or interrupt() was
    // called. One waiter at a time.
    boost::asio::awaitable<void> wait_for_room();
    // Wakes a wait_for_room() so that its caller can look at why it should
    // stop (the connection closing under it).
    void interrupt() noexcept;

    // --- consumer side (one thread) ---
    // The next event; nullopt when there is none yet, and the consumer is
    // then marked as waiting.
    std::optional<WebSocketEvent> take();
    // Nobody will take anything any more: events are dropped from now on
    // and the producer never waits for room.
    void close_consumer();
    bool consumer_closed() const;

private:
    bool has_room_locked() const noexcept;
    std::size_t size_locked() const noexcept { return events_.size() - head_; }

    mutable std::mutex mutex_;
    // A vector read from a moving head: an empty queue owns no memory
    // (a std::deque allocates even while empty), and most connections
    // hold one event at a time.
    std::vector<WebSocketEvent> events_;
    std::size_t head_ = 0;
    std::size_t bytes_ = 0;
    std::optional<WebSocketEvent> final_;  // taken already: handed out again
    bool ended_ = false;
    bool consumer_waiting_ = false;
    bool consumer_closed_ = false;
    bool producer_waiting_ = false;
    const std::size_t capacity_;
    const std::size_t byte_limit_;
    WakeSignal room_;
};

}  // namespace quelm_channel
