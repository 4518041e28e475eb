// ChannelQueue: one named queue. New jobs land in a bounded FIFO whose
// capacity is fixed when the queue is made; dequeue moves them into a heap
// ordered by priority (higher first), then creation time (earlier first).
// The capacity bounds the FIFO only: jobs in the heap no longer hold a slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "queue/job.hpp"
#include "queue/packed_job.hpp"
#include "queue/queue_config.hpp"
#include "queue/ring_buffer.hpp"

namespace quelm_queue {

class ChannelQueue {
public:
    explicit ChannelQueue(const QueueConfig& config) : config_(config), fifo_capacity_(config.capacity) {}

    // Non-blocking; leaves the job with the caller when the FIFO is full.
    [[nodiscard]] bool try_push(PackedJob& job);

    // Moves every job of the FIFO into the heap.
    void drain_fifo();

    bool heap_empty() const noexcept { return heap_.empty(); }
    std::uint8_t top_priority() const noexcept { return static_cast<std::uint8_t>(heap_.front().rank >> 56); }
    PackedJob pop_top();

    bool fifo_full() const noexcept { return fifo_.size() >= fifo_capacity_; }
    std::size_t fifo_length() const noexcept { return fifo_.size(); }
    std::size_t heap_length() const noexcept { return heap_.size(); }
    std::size_t depth() const noexcept { return fifo_.size() + heap_.size(); }
    BackpressureState state() const noexcept { return classify(depth(), config_); }

    const QueueConfig& config() const noexcept { return config_; }
    // The FIFO keeps the capacity it was made with; only the thresholds move.
    void set_config(const QueueConfig& config) noexcept { config_ = config; }

private:
    // The ordering keys sit beside the job so that sifting never touches
    // the job records. `rank` is the priority in the top byte over a
    // sequence number that keeps jobs of equal priority and equal creation
    // time in the order they reached the heap.
    struct HeapEntry {
        double scheduled_at;
        std::uint64_t rank;
        PackedJob job;
    };
    static bool runs_later(const HeapEntry& a, const HeapEntry& b) noexcept;

    QueueConfig config_;
    std::uint64_t fifo_capacity_;
    RingBuffer<PackedJob> fifo_;
    std::vector<HeapEntry> heap_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace quelm_queue
