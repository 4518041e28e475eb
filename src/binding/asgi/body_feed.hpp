// BodyFeed: a large request body handed to the application piece by piece,
// read from the socket only as the application asks for it.
//
// Why this shape: the body reader belongs to the connection and may only be
// used on the I/O side, while receive() runs on a loop thread with the GIL.
// So receive() records that the application asks and returns a pending
// future; the flow's coroutine (I/O side) notices, reads the next piece and
// hands it back through the loop's work queue, where the future is resolved.
// Nothing is read ahead of the application: a client that sends faster than
// the application reads is held back by TCP.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/wake_signal.hpp"

namespace quelm_binding {

// A body up to this size arrives whole in one http.request event; a larger
// one is streamed in pieces.
inline constexpr std::size_t whole_body_threshold = 1024 * 1024;
// The most body one streamed event carries.
inline constexpr std::size_t body_piece_size = 64 * 1024;

struct BodyPiece {
    std::string bytes;
    bool more = true;
};

class BodyFeed {
public:
    // `first` is body already read before the application started (may be
    // empty); it is the first event's body.
    BodyFeed(boost::asio::any_io_executor executor, std::string first);

    // --- I/O side ---
    // Returns once the application asks for more or wake() was called.
    auto wait() { return signal_.wait(); }
    void wake() noexcept { signal_.wake(); }
    // Takes one of the application's requests for a piece, if any is open.
    bool take_ask() noexcept;

    // --- loop thread, GIL held ---
    // The future of receive()'s next event, or null once the whole body has
    // been delivered (later events are the disconnect). Throws PythonError.
    PyRef receive();
    // A piece read on the I/O side.
    void deliver(BodyPiece piece) noexcept;
    // Reading stopped before the end: waiting and later receive() calls get
    // http.disconnect.
    void break_off() noexcept;
    // The waiting futures, for the collector.
    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

private:
    std::mutex mutex_;
    unsigned asks_ = 0;
    quelm_channel::WakeSignal signal_;

    // Touched only with the GIL held.
    enum class Phase : std::uint8_t { streaming, delivered, broken };
    Phase phase_ = Phase::streaming;
    std::deque<DeferredRef> waiting_;
    // Pieces nobody waited for (a cancelled receive()), handed out first.
    std::deque<BodyPiece> ready_;
};

// Loop work that hands a piece to the feed, or without one breaks it off.
std::unique_ptr<LoopWork> deliver_body(std::shared_ptr<BodyFeed> feed, std::optional<BodyPiece> piece);

}  // namespace quelm_binding
