// ChannelQueue: one named queue. New jobs land in a bounded FIFO whose
// capacity is fixed when the queue is made; dequeue moves them into the
// waiting set, ordered by priority (higher first), then creation time
// (earlier first). The capacity bounds the FIFO only: jobs moved on no
// longer hold a slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "queue/job.hpp"
#include "queue/packed_job.hpp"
#include "queue/queue_config.hpp"
#include "queue/ring_buffer.hpp"
#include "queue/waiting_jobs.hpp"

namespace quelm_queue {

class ChannelQueue {
public:
    explicit ChannelQueue(const QueueConfig& config) : config_(config), fifo_capacity_(config.capacity) {}

    // Non-blocking; leaves the job with the caller when the FIFO is full.
    [[nodiscard]] bool try_push(PackedJob& job);

    // Moves every job of the FIFO into the heap.
    void drain_fifo();

    bool heap_empty() const noexcept { return heap_.empty(); }
    std::uint8_t top_priority() const noexcept { return heap_.top_priority(); }
    PackedJob pop_top() { return heap_.pop_top(); }

    bool fifo_full() const noexcept { return fifo_.size() >= fifo_capacity_; }
    std::size_t fifo_length() const noexcept { return fifo_.size(); }
    std::size_t heap_length() const noexcept { return heap_.size(); }
    std::size_t depth() const noexcept { return fifo_.size() + heap_.size(); }
    BackpressureState state() const noexcept { return classify(depth(), config_); }

    const QueueConfig& config() const noexcept { return config_; }
    // The FIFO keeps the capacity it was made with; only the thresholds move.
    void set_config(const QueueConfig& config) noexcept { config_ = config; }

private:
    QueueConfig config_;
    std::uint64_t fifo_capacity_;
    RingBuffer<PackedJob> fifo_;
    WaitingJobs heap_;
};

}  // namespace quelm_queue
