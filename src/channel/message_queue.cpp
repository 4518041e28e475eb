/*
 * Implements the bounded event queue between a WebSocket reader coroutine and one consumer thread,
 * with all state under one mutex. take and close_consumer wake a producer parked in wait_for_room
 * through room_, while push only reports that a waiting consumer needs waking.
 */
#include "channel/message_queue.hpp"

namespace quelm_channel {

MessageQueue::MessageQueue(boost::asio::any_io_executor executor, std::size_t capacity, std::size_t byte_limit)
    : capacity_(capacity), byte_limit_(byte_limit), room_(std::move(executor)) {}

bool MessageQueue::has_room_locked() const noexcept {
    // An empty queue always has room, so one event of any size gets in. For example, with capacity
    // 64 and a 1 MiB limit, 63 events of 10 KB still leave room, but a 64th fills it.
    if (consumer_closed_ || size_locked() == 0) return true;
    return size_locked() < capacity_ && bytes_ < byte_limit_;
}

MessageQueue::Pushed MessageQueue::push(WebSocketEvent event) {
    std::lock_guard lock(mutex_);
    if (ended_ || consumer_closed_) return Pushed::dropped;
    // A disconnect sets ended_, so every later push is dropped.
    ended_ = event.kind == WebSocketEvent::Kind::disconnect;
    bytes_ += event.data.size();
    events_.push_back(std::move(event));
    // Clearing the flag means only the first push after an empty take reports queued_wake.
    if (!consumer_waiting_) return Pushed::queued;
    consumer_waiting_ = false;
    return Pushed::queued_wake;
}

MessageQueue::Pushed MessageQueue::end(std::uint16_t code) { return push(WebSocketEvent::disconnected(code)); }

bool MessageQueue::has_room() const {
    std::lock_guard lock(mutex_);
    return has_room_locked();
}

boost::asio::awaitable<void> MessageQueue::wait_for_room() {
    {
        std::lock_guard lock(mutex_);
        if (has_room_locked()) co_return;
        producer_waiting_ = true;
    }
    // One wake-up: either room was made, the consumer left, or the caller
    // was interrupted; it looks again itself.
    co_await room_.wait();
    std::lock_guard lock(mutex_);
    producer_waiting_ = false;
}

void MessageQueue::interrupt() noexcept { room_.wake(); }

std::optional<WebSocketEvent> MessageQueue::take() {
    bool wake_producer = false;
    std::optional<WebSocketEvent> event;
    {
        std::lock_guard lock(mutex_);
        if (size_locked() == 0) {
            // Once the disconnect has been taken, every later take returns a copy of it.
            if (final_) return final_;
            consumer_waiting_ = true;
            return std::nullopt;
        }
        event = std::move(events_[head_++]);
        if (head_ == events_.size()) {
            // A burst's storage goes back; a few slots stay for the next
            // message.
            if (events_.capacity() > 4) {
                std::vector<WebSocketEvent>().swap(events_);
            } else {
                events_.clear();
            }
            head_ = 0;
        } else if (head_ >= 16 && head_ * 2 >= events_.size()) {
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        bytes_ -= event->data.size();
        if (event->kind == WebSocketEvent::Kind::disconnect) final_ = *event;
        // Wakes the producer only if it is parked and this take brought the queue back under both
        // bounds.
        wake_producer = producer_waiting_ && has_room_locked();
    }
    if (wake_producer) room_.wake();
    return event;
}

void MessageQueue::close_consumer() {
    {
        std::lock_guard lock(mutex_);
        if (consumer_closed_) return;
        consumer_closed_ = true;
        // Frees storage under the lock. has_room_locked now reports room, so the wake below
        // releases a parked producer.
        std::vector<WebSocketEvent>().swap(events_);
        head_ = 0;
        bytes_ = 0;
    }
    room_.wake();
}

bool MessageQueue::consumer_closed() const {
    std::lock_guard lock(mutex_);
    return consumer_closed_;
}

}  // namespace quelm_channel
