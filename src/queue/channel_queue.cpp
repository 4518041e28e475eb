#include "queue/channel_queue.hpp"

#include <algorithm>
#include <utility>

namespace quelm_queue {

namespace {

// 2^56 jobs through one queue before the sequence wraps.
constexpr std::uint64_t sequence_mask = (std::uint64_t{1} << 56) - 1;

}  // namespace

bool ChannelQueue::try_push(PackedJob& job) {
    if (fifo_full()) return false;
    fifo_.push_back(std::move(job));
    return true;
}

// std heaps keep the greatest element on top, so "less" means "runs later".
bool ChannelQueue::runs_later(const HeapEntry& a, const HeapEntry& b) noexcept {
    constexpr std::uint64_t priority_bits = 0xffull << 56;
    if ((a.rank & priority_bits) != (b.rank & priority_bits)) return a.rank < b.rank;
    if (a.scheduled_at > b.scheduled_at) return true;
    if (a.scheduled_at < b.scheduled_at) return false;
    return a.rank > b.rank;  // same priority: the later sequence runs later
}

void ChannelQueue::drain_fifo() {
    if (fifo_.empty()) return;
    heap_.reserve(heap_.size() + fifo_.size());
    while (!fifo_.empty()) {
        PackedJob job = fifo_.pop_front();
        const std::uint64_t rank = std::uint64_t{job.priority()} << 56 | (next_sequence_++ & sequence_mask);
        const double scheduled_at = job.scheduled_at();
        heap_.push_back(HeapEntry{scheduled_at, rank, std::move(job)});
        std::push_heap(heap_.begin(), heap_.end(), runs_later);
    }
}

PackedJob ChannelQueue::pop_top() {
    std::pop_heap(heap_.begin(), heap_.end(), runs_later);
    PackedJob job = std::move(heap_.back().job);
    heap_.pop_back();
    return job;
}

}  // namespace quelm_queue
