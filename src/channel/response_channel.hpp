// ResponseChannel: carries an application's response from the thread that
// runs the application (producer) to the connection that writes it
// (consumer, an asio coroutine): one response start, then body chunks
// through a queue bounded in bytes, then an explicit end.
//
// The producer never blocks: a chunk that does not fit is held by the
// channel, after every chunk pushed before it, and let into the queue as the
// consumer makes room; the producer learns of that through a listener and
// decides itself how to wait (an event loop must not stop for one slow
// client).
//
// The consumer is woken through a WakeSignal; state lives under the mutex,
// so a wake-up sent before the consumer waits is kept and never lost. Items
// are never carried by an asio channel (closing one drops what it still
// buffers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/chunk_queue.hpp"
#include "channel/wake_signal.hpp"

namespace quelm_channel {

// Bounds on what waits in the queue for the connection: a client that stops
// reading holds this much per response, however much the application sends.
inline constexpr std::size_t body_channel_capacity = 1024;            // chunks
inline constexpr std::size_t body_channel_byte_limit = 1024 * 1024;  // bytes

struct ResponseStart {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Always owned by a shared_ptr (the start timeout holds a weak one).
class ResponseChannel : public std::enable_shared_from_this<ResponseChannel> {
public:
    explicit ResponseChannel(boost::asio::any_io_executor executor, std::size_t capacity = body_channel_capacity,
                             std::size_t byte_limit = body_channel_byte_limit);

    // --- producer side (any thread) ---
    // The first start wins; later ones are dropped (false).
    bool send_start(ResponseStart start);

    enum class PushResult {
        queued,  // in the queue: the producer may go on
        held,    // kept by the channel until released (see on_release)
        closed,  // the body has ended or the consumer is gone: dropped
    };
    struct Push {
        PushResult result;
        std::uint64_t ticket = 0;  // for held: released once released() > ticket
    };
    // Never blocks. An empty queue always takes the chunk, however large;
    // otherwise it must fit in the byte and chunk bounds (but see
    // set_producer_listener), and nothing may be held before it.
    Push push(quelm_base::Bytes chunk);
    // `listener(released)` runs on the consumer's thread, without the lock,
    // each time held chunks are let into the queue, or dropped because the
    // consumer is gone: every ticket below `released` is then released.
    // Only the first listener is kept. Returns the tickets released before
    // it was set, so that a producer that sets it once it holds a chunk
    // (most responses never do) misses no release.
    std::uint64_t on_release(std::function<void(std::uint64_t)> listener);
    // Tickets released so far (see on_release).
    std::uint64_t released_count() const;
    // Ends the body after every chunk pushed before it.
    void finish_body();
    // The producer is gone: no start will come, and a body it did not
    // finish is aborted (see body_aborted).
    void close_producer();
    // The application could not be started: no start will come, and
    // start_failure() tells why.
    void abort_start(std::string reason);

    // --- consumer side (one coroutine at a time) ---
    // The start, or nullopt when the producer closed without one, the start
    // was aborted (see start_failure) or the timeout passed.
    boost::asio::awaitable<std::optional<ResponseStart>> wait_start(std::chrono::steady_clock::duration timeout);
    // The next chunk, or nullopt at the end of the body (or once the
    // consumer side was closed, from any thread).
    boost::asio::awaitable<std::optional<quelm_base::Bytes>> next_chunk();
    // Without waiting: true when the next result (a chunk, or nullopt for
    // the end) is already known.
    bool try_next_chunk(std::optional<quelm_base::Bytes>& out);
    // Waits until the producer has done something since the last wait (or
    // the consumer side was closed); then try_next_chunk again.
    auto wait_for_producer() { return wake_.wait(); }
    // After the end: true when the producer left without finishing the
    // body, so the response must be cut short rather than completed.
    bool body_aborted() const;
    // The consumer is done (response written, or the connection is gone):
    // frees what is still buffered, releases held chunks and runs the
    // finish listener once. Wakes a consumer that waits, for a close made
    // from elsewhere.
    void close_consumer();
    // The same, made by the consumer itself, which therefore is not
    // waiting. Also safe while the consumer's frame is being destroyed by
    // its runtime's shutdown, when waking would reach into the channel
    // machinery that is tearing the frame down.
    void close_consumer_from_consumer();

    // Runs `listener` once the consumer is done (at once if it already is).
    void on_consumer_done(std::function<void()> listener);
    bool consumer_done() const;
    // Why the start was aborted; empty when it was not.
    std::string start_failure() const;

    // --- for a consumer that holds the response back while it serves the
    // producer something else (a request body read as the application asks) ---
    // `listener` runs on the producer's thread whenever the producer sends
    // the start, ends the body or has a chunk held. Set once, before the
    // producer can run; it must not call back into the channel. Until the
    // consumer first asks for a chunk, the queue is then bounded by its
    // chunk count only, not by bytes.
    void set_producer_listener(std::function<void()> listener);
    bool has_start() const;
    // The producer needs the consumer to go on: the body has ended (or no
    // start will come) or a chunk is held.
    bool producer_waits_for_consumer() const;

private:
    enum class BodyEnd : std::uint8_t { open, finished, aborted };

    void wake_consumer() noexcept;
    void tell_producer_listener() const;
    void expire_start();
    bool fits(std::size_t size) const noexcept;
    // Takes the next chunk or the end, lets held chunks in behind it and
    // tells the producer. False when nothing is known yet.
    bool take_next(std::optional<quelm_base::Bytes>& out);
    // Lock held: moves what now fits from held_ into the queue; the new
    // released count, or 0 when nothing moved.
    std::uint64_t admit_held() noexcept;
    // Lock held: the listener to tell of `released`, or null.
    const std::function<void(std::uint64_t)>* release_listener_for(std::uint64_t released) const noexcept;


    mutable std::mutex mutex_;
    std::optional<ResponseStart> start_;
    bool start_closed_ = false;
    bool start_expired_ = false;
    std::string start_failure_;
    ChunkQueue chunks_;
    // Chunks pushed while the queue was full, in order; never non-empty
    // while the queue is empty, so the consumer sees them before the end.
    ChunkQueue held_;
    std::uint64_t held_count_ = 0;      // tickets handed out
    std::uint64_t released_count_ = 0;  // tickets released
    BodyEnd body_end_ = BodyEnd::open;
    bool consumer_started_ = false;  // it has asked for a chunk
    bool consumer_done_ = false;
    std::function<void()> done_listener_;
    std::function<void(std::uint64_t)> release_listener_;  // never changed once set
    std::function<void()> producer_listener_;
    const std::size_t capacity_;
    const std::size_t byte_limit_;
    void close_consumer_and(bool wake);
    WakeSignal wake_;
};

// Closes the consumer side when it goes out of scope (a dropped request
// task, or a fully written body).
class ConsumerGuard {
public:
    explicit ConsumerGuard(std::shared_ptr<ResponseChannel> channel) : channel_(std::move(channel)) {}
    ConsumerGuard(ConsumerGuard&&) noexcept = default;
    ConsumerGuard& operator=(ConsumerGuard&&) noexcept = default;
    ~ConsumerGuard() {
        if (channel_) channel_->close_consumer_from_consumer();
    }
    ResponseChannel& operator*() const noexcept { return *channel_; }
    ResponseChannel* operator->() const noexcept { return channel_.get(); }

private:
    std::shared_ptr<ResponseChannel> channel_;
};

}  // namespace quelm_channel
