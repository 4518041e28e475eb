// ResponseChannel: carries an application's response from the thread that
// runs the application (producer) to the connection that writes it
// (consumer, an asio coroutine): one response start, then body chunks
// through a bounded queue, then an explicit end.
//
// The consumer is woken through a one-slot asio channel used purely as a
// signal; state lives under the mutex, so a wake-up sent before the consumer
// waits is kept in the slot and never lost. Items are never carried by the
// asio channel itself (closing one drops what it still buffers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/chunk_queue.hpp"

namespace quelm_channel {

inline constexpr std::size_t body_channel_capacity = 1024;

struct ResponseStart {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Always owned by a shared_ptr (the start timeout holds a weak one).
class ResponseChannel : public std::enable_shared_from_this<ResponseChannel> {
public:
    explicit ResponseChannel(boost::asio::any_io_executor executor, std::size_t capacity = body_channel_capacity);

    // --- producer side (any thread) ---
    // The first start wins; later ones are dropped (false).
    bool send_start(ResponseStart start);
    enum class PushResult { pushed, full, closed };
    // Never blocks.
    PushResult try_push(quelm_base::Bytes& chunk);
    // Blocks until there is room or the consumer is gone.
    PushResult push_waiting(quelm_base::Bytes chunk);
    // Ends the body after every chunk pushed before it.
    void finish_body();
    // The producer is gone: no start will come, the body ends.
    void close_producer();
    // The application could not be started: no start will come, and
    // start_failure() tells why.
    void abort_start(std::string reason);

    // --- consumer side (one coroutine at a time) ---
    // The start, or nullopt when the producer closed without one, the start
    // was aborted (see start_failure) or the timeout passed.
    boost::asio::awaitable<std::optional<ResponseStart>> wait_start(std::chrono::steady_clock::duration timeout);
    // The next chunk, or nullopt at the end of the body.
    boost::asio::awaitable<std::optional<quelm_base::Bytes>> next_chunk();
    // Without waiting: true when the next result (a chunk, or nullopt for
    // the end) is already known.
    bool try_next_chunk(std::optional<quelm_base::Bytes>& out);
    // The consumer is done (response written, or the connection is gone):
    // wakes a blocked producer and runs the finish listener once.
    void close_consumer();

    // Runs `listener` once the consumer is done (at once if it already is).
    void on_consumer_done(std::function<void()> listener);
    bool consumer_done() const;
    // Why the start was aborted; empty when it was not.
    std::string start_failure() const;

    // --- for a consumer that holds the response back while it serves the
    // producer something else (a request body read as the application asks) ---
    // `listener` runs on the producer's thread whenever the producer sends
    // the start, ends the body or finds the queue full. Set once, before the
    // producer can run; it must not call back into the channel.
    void set_producer_listener(std::function<void()> listener);
    bool has_start() const;
    // The producer needs the consumer to go on: the body has ended (or no
    // start will come) or the queue is full.
    bool producer_waits_for_consumer() const;

private:
    void wake_consumer() noexcept;
    void tell_producer_listener() const;
    void expire_start();

    // The standard traits buffer in a std::deque, which allocates even
    // while empty; a one-slot signal never needs more than its inline
    // first element, and an empty std::list owns no memory.
    struct WakeTraits : boost::asio::experimental::channel_traits<void(boost::system::error_code)> {
        template <typename... Signatures>
        struct rebind {
            using other = WakeTraits;
        };
        template <typename Element>
        struct container {
            using type = std::list<Element>;
        };
    };
    using WakeChannel = boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, WakeTraits,
                                                                           void(boost::system::error_code)>;

    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::optional<ResponseStart> start_;
    bool start_closed_ = false;
    bool start_expired_ = false;
    std::string start_failure_;
    ChunkQueue chunks_;
    bool body_closed_ = false;
    bool consumer_done_ = false;
    std::function<void()> done_listener_;
    std::function<void()> producer_listener_;
    const std::size_t capacity_;
    WakeChannel wake_;
};

// Closes the consumer side when it goes out of scope (a dropped request
// task, or a fully written body).
class ConsumerGuard {
public:
    explicit ConsumerGuard(std::shared_ptr<ResponseChannel> channel) : channel_(std::move(channel)) {}
    ConsumerGuard(ConsumerGuard&&) noexcept = default;
    ConsumerGuard& operator=(ConsumerGuard&&) noexcept = default;
    ~ConsumerGuard() {
        if (channel_) channel_->close_consumer();
    }
    ResponseChannel& operator*() const noexcept { return *channel_; }
    ResponseChannel* operator->() const noexcept { return channel_.get(); }

private:
    std::shared_ptr<ResponseChannel> channel_;
};

}  // namespace quelm_channel
