// ChannelQueue: one named queue. Its waiting jobs are handed out by
// priority (higher first), then creation time (earlier first). The
// capacity, fixed when the queue is made, bounds every job waiting in it:
// a job leaves its slot only when it is handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "queue/packed_job.hpp"
#include "queue/queue_config.hpp"
#include "queue/waiting_jobs.hpp"

namespace quelm_queue {

class ChannelQueue {
public:
    explicit ChannelQueue(const QueueConfig& config) : config_(config), slots_(config.capacity) {}

    // Non-blocking; leaves the job with the caller when every slot is taken.
    [[nodiscard]] bool try_push(PackedJob& job);

    bool empty() const noexcept { return waiting_.empty(); }
    std::uint8_t top_priority() const noexcept { return waiting_.top_priority(); }
    PackedJob pop_top() { return waiting_.pop_top(); }

    bool full() const noexcept { return waiting_.size() >= slots_; }
    // Jobs waiting to be handed out.
    std::size_t depth() const noexcept { return waiting_.size(); }
    BackpressureState state() const noexcept { return classify(depth(), config_); }

    const QueueConfig& config() const noexcept { return config_; }
    // The slots stay as many as the queue was made with; only the
    // thresholds move.
    void set_config(const QueueConfig& config) noexcept { config_ = config; }

private:
    QueueConfig config_;
    std::uint64_t slots_;
    WaitingJobs waiting_;
};

}  // namespace quelm_queue
