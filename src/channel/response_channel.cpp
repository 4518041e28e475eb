#include "channel/response_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelm_channel {

namespace asio = boost::asio;

namespace {
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
}

ResponseChannel::ResponseChannel(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), wake_(std::move(executor), 1) {}

void ResponseChannel::wake_consumer() noexcept {
    // A full slot already holds a pending wake-up.
    (void)wake_.try_send(boost::system::error_code{});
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

ResponseChannel::PushResult ResponseChannel::try_push(quelm_base::Bytes& chunk) {
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        if (body_closed_ || consumer_done_) return PushResult::closed;
        if (chunks_.size() < capacity_) {
            chunks_.push(std::move(chunk));
        } else {
            full = true;
        }
    }
    if (full) {
        tell_producer_listener();
        return PushResult::full;
    }
    wake_consumer();
    return PushResult::pushed;
}

ResponseChannel::PushResult ResponseChannel::push_waiting(quelm_base::Bytes chunk) {
    {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return chunks_.size() < capacity_ || body_closed_ || consumer_done_; });
        if (body_closed_ || consumer_done_) return PushResult::closed;
        chunks_.push(std::move(chunk));
    }
    wake_consumer();
    return PushResult::pushed;
}

void ResponseChannel::finish_body() {
    {
        std::lock_guard lock(mutex_);
        body_closed_ = true;
    }
    space_.notify_all();
    wake_consumer();
    tell_producer_listener();
}

void ResponseChannel::close_producer() {
    {
        std::lock_guard lock(mutex_);
        start_closed_ = true;
        body_closed_ = true;
    }
    space_.notify_all();
    wake_consumer();
    tell_producer_listener();
}

void ResponseChannel::abort_start(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (!start_) start_failure_ = std::move(reason);
        start_closed_ = true;
        body_closed_ = true;
    }
    space_.notify_all();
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
        co_await wake_.async_receive(nothrow_awaitable);
    }
}

asio::awaitable<std::optional<quelm_base::Bytes>> ResponseChannel::next_chunk() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!chunks_.empty()) {
                quelm_base::Bytes chunk = chunks_.pop();
                lock.unlock();
                space_.notify_one();
                co_return chunk;
            }
            if (body_closed_) co_return std::nullopt;
        }
        co_await wake_.async_receive(nothrow_awaitable);
    }
}

bool ResponseChannel::try_next_chunk(std::optional<quelm_base::Bytes>& out) {
    std::unique_lock lock(mutex_);
    if (!chunks_.empty()) {
        out = chunks_.pop();
        lock.unlock();
        space_.notify_one();
        return true;
    }
    if (body_closed_) {
        out.reset();
        return true;
    }
    return false;
}

void ResponseChannel::close_consumer() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        if (consumer_done_) return;
        consumer_done_ = true;
        chunks_.clear();
        listener = std::move(done_listener_);
    }
    space_.notify_all();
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
    return body_closed_ || chunks_.size() >= capacity_;
}

bool ResponseChannel::consumer_done() const {
    std::lock_guard lock(mutex_);
    return consumer_done_;
}

}  // namespace quelm_channel
