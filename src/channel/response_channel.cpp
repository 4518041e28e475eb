#include "channel/response_channel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "channel/wake_batch.hpp"

namespace quelm_channel {

namespace asio = boost::asio;

namespace {

// Chunks are allocated on a loop's thread and freed on an I/O thread, so
// glibc keeps what a dropped response held in the loop's arena, fragmented,
// long after the client left (measured: 50 clients that stopped reading
// left ~60 MB behind). Trimming when a response drops this much at once
// gives it back; a response read to its end drops nothing here.
constexpr std::size_t trim_after_dropping = 512 * 1024;

void give_back_freed_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

ResponseChannel::ResponseChannel(asio::any_io_executor executor, std::size_t capacity, std::size_t byte_limit)
    : capacity_(capacity), byte_limit_(byte_limit), wake_(std::move(executor)) {}

void ResponseChannel::wake_consumer() noexcept {
    // Within a batch the wake-up waits for the batch's end (see WakeBatch);
    // a full slot already holds a pending one.
    if (WakeBatch::open_here() && WakeBatch::defer(weak_from_this().lock(), wake_)) return;
    wake_.wake();
}

bool ResponseChannel::send_start(ResponseStart start) {
    {
        std::lock_guard lock(mutex_);
        if (start_ || start_closed_) return false;
        start_ = std::move(start);
    }
    wake_consumer();
    tell_producer_listener();
    return true;
}

bool ResponseChannel::fits(std::size_t size) const noexcept {
    if (chunks_.empty()) return true;
    if (chunks_.size() >= capacity_) return false;
    // A consumer that holds the response back while it feeds the request
    // body cannot read yet: an application that answers as it reads (an
    // echo) must not wait for it, so until it reads only the chunk count
    // bounds the queue.
    const bool held_back = producer_listener_ && !consumer_started_;
    return held_back || chunks_.bytes() + size <= byte_limit_;
}

ResponseChannel::Push ResponseChannel::push(quelm_base::Bytes chunk) {
    Push pushed{PushResult::queued};
    {
        std::lock_guard lock(mutex_);
        if (body_end_ != BodyEnd::open || consumer_done_) return {PushResult::closed};
        if (held_.empty() && fits(chunk.size())) {
            chunks_.push(std::move(chunk));
        } else {
            held_.push(std::move(chunk));
            pushed = Push{PushResult::held, held_count_++};
        }
    }
    if (pushed.result == PushResult::held) {
        // The queue is not empty (held_ never outlives it), so a reading
        // consumer has work already; one that holds the response back must
        // learn that the producer now waits for it.
        tell_producer_listener();
    } else {
        wake_consumer();
    }
    return pushed;
}

std::uint64_t ResponseChannel::on_release(std::function<void(std::uint64_t)> listener) {
    std::lock_guard lock(mutex_);
    if (!release_listener_) release_listener_ = std::move(listener);
    return released_count_;
}

std::uint64_t ResponseChannel::released_count() const {
    std::lock_guard lock(mutex_);
    return released_count_;
}

void ResponseChannel::finish_body() {
    {
        std::lock_guard lock(mutex_);
        if (body_end_ == BodyEnd::open) body_end_ = BodyEnd::finished;
    }
    wake_consumer();
    tell_producer_listener();
}

void ResponseChannel::close_producer() {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // Called twice per response (the task's end, then the send object's
        // release): the second finds nothing to tell the consumer, and
        // neither does the first after a complete response (a start already
        // sent is what the consumer gets, closed or not).
        changed = (!start_ && !start_closed_) || body_end_ == BodyEnd::open;
        start_closed_ = true;
        if (body_end_ == BodyEnd::open) body_end_ = BodyEnd::aborted;
    }
    if (!changed) return;
    wake_consumer();
    tell_producer_listener();
}

void ResponseChannel::abort_start(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (!start_) start_failure_ = std::move(reason);
        start_closed_ = true;
        if (body_end_ == BodyEnd::open) body_end_ = BodyEnd::aborted;
    }
    wake_consumer();
    tell_producer_listener();
}

std::string ResponseChannel::start_failure() const {
    std::lock_guard lock(mutex_);
    return start_failure_;
}

void ResponseChannel::expire_start() {
    {
        std::lock_guard lock(mutex_);
        start_expired_ = true;
    }
    wake_consumer();
}

asio::awaitable<std::optional<ResponseStart>> ResponseChannel::wait_start(std::chrono::steady_clock::duration timeout) {
    // The deadline wakes the same signal as the producer does, so the wait
    // is a single receive: no racing group of operations per request.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    deadline.async_wait([self = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto channel = self.lock()) channel->expire_start();
    });
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (start_) co_return std::move(*start_);
            if (start_closed_ || start_expired_) co_return std::nullopt;
        }
        co_await wake_.wait();
    }
}

std::uint64_t ResponseChannel::admit_held() noexcept {
    bool moved = false;
    while (!held_.empty() && fits(held_.front().size())) {
        chunks_.push(held_.pop());
        ++released_count_;
        moved = true;
    }
    return moved ? released_count_ : 0;
}

const std::function<void(std::uint64_t)>* ResponseChannel::release_listener_for(std::uint64_t released) const noexcept {
    // Never changed once set, so it is called after the lock is let go.
    return released != 0 && release_listener_ ? &release_listener_ : nullptr;
}

bool ResponseChannel::take_next(std::optional<quelm_base::Bytes>& out) {
    std::uint64_t released = 0;
    const std::function<void(std::uint64_t)>* listener = nullptr;
    {
        std::lock_guard lock(mutex_);
        consumer_started_ = true;
        // Closed from elsewhere (a WebSocket whose reader saw the
        // connection end): whoever still reads learns that nothing comes.
        if (consumer_done_) {
            out.reset();
            return true;
        }
        if (chunks_.empty()) {
            if (body_end_ == BodyEnd::open) return false;
            out.reset();
            return true;
        }
        out = chunks_.pop();
        if (!held_.empty()) {
            released = admit_held();
            listener = release_listener_for(released);
        }
    }
    if (listener) (*listener)(released);
    return true;
}

asio::awaitable<std::optional<quelm_base::Bytes>> ResponseChannel::next_chunk() {
    std::optional<quelm_base::Bytes> out;
    while (!take_next(out)) co_await wake_.wait();
    co_return out;
}

bool ResponseChannel::try_next_chunk(std::optional<quelm_base::Bytes>& out) { return take_next(out); }

bool ResponseChannel::body_aborted() const {
    std::lock_guard lock(mutex_);
    return body_end_ == BodyEnd::aborted;
}

void ResponseChannel::close_consumer() { close_consumer_and(true); }

void ResponseChannel::close_consumer_from_consumer() { close_consumer_and(false); }

void ResponseChannel::close_consumer_and(bool wake) {
    std::function<void()> listener;
    const std::function<void(std::uint64_t)>* release_listener = nullptr;
    std::uint64_t released = 0;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (consumer_done_) return;
        consumer_done_ = true;
        if (!held_.empty()) {
            released_count_ = held_count_;
            released = released_count_;
            release_listener = release_listener_for(released);
        }
        // Nothing will read these any more: give the memory back now, not
        // when the producer lets go of the channel.
        dropped = chunks_.bytes() + held_.bytes();
        chunks_.release();
        held_.release();
        listener = std::move(done_listener_);
    }
    if (dropped >= trim_after_dropping) give_back_freed_memory();
    if (wake) wake_consumer();
    if (release_listener) (*release_listener)(released);
    if (listener) listener();
}

void ResponseChannel::on_consumer_done(std::function<void()> listener) {
    {
        std::lock_guard lock(mutex_);
        if (!consumer_done_) {
            done_listener_ = std::move(listener);
            return;
        }
    }
    listener();
}

void ResponseChannel::set_producer_listener(std::function<void()> listener) {
    producer_listener_ = std::move(listener);
}

void ResponseChannel::tell_producer_listener() const {
    // Set before the producer ran and never changed since: read unlocked.
    if (producer_listener_) producer_listener_();
}

bool ResponseChannel::has_start() const {
    std::lock_guard lock(mutex_);
    return start_.has_value();
}

bool ResponseChannel::producer_waits_for_consumer() const {
    std::lock_guard lock(mutex_);
    return body_end_ != BodyEnd::open || !held_.empty();
}

bool ResponseChannel::consumer_done() const {
    std::lock_guard lock(mutex_);
    return consumer_done_;
}

}  // namespace quelm_channel
