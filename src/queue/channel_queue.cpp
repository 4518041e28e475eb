#include "queue/channel_queue.hpp"

#include <algorithm>
#include <utility>

namespace quelm_queue {

bool ChannelQueue::try_push(JobBox& job) {
    if (fifo_full()) return false;
    fifo_.push_back(std::move(job));
    return true;
}

// std heaps keep the greatest element on top, so "less" means "runs later".
bool ChannelQueue::runs_later(const HeapEntry& a, const HeapEntry& b) noexcept {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.scheduled_at > b.scheduled_at) return true;
    if (a.scheduled_at < b.scheduled_at) return false;
    return a.sequence > b.sequence;
}

void ChannelQueue::drain_fifo() {
    if (fifo_.empty()) return;
    heap_.reserve(heap_.size() + fifo_.size());
    while (!fifo_.empty()) {
        JobBox job = fifo_.pop_front();
        const std::uint8_t priority = job->priority;
        const double scheduled_at = job->scheduled_at;
        heap_.push_back(HeapEntry{priority, scheduled_at, next_sequence_++, std::move(job)});
        std::push_heap(heap_.begin(), heap_.end(), runs_later);
    }
}

JobBox ChannelQueue::pop_top() {
    std::pop_heap(heap_.begin(), heap_.end(), runs_later);
    JobBox job = std::move(heap_.back().job);
    heap_.pop_back();
    return job;
}

}  // namespace quelm_queue
