/*
 * Hands out waiting jobs by priority (highest first), then scheduled_at, then arrival sequence.
 * push adds to a per-priority ring buffer or, when out of time order, to a heap, and sets that
 * priority's bit in occupied_. pop_top reads the bitmap for the highest priority and takes
 * whichever of the two heads runs first.
 */
#include "queue/waiting_jobs.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace quelm_queue {

// Sequence is unique per push, so no two entries compare equal and the order is strict.
bool WaitingJobs::runs_later(const Entry& a, const Entry& b) noexcept {
    if (a.scheduled_at > b.scheduled_at) return true;
    if (a.scheduled_at < b.scheduled_at) return false;
    return a.sequence > b.sequence;
}

void WaitingJobs::push(PackedJob job) {
    const std::uint8_t priority = job.priority();
    std::unique_ptr<Level>& level = levels_[priority];
    if (!level) level = std::make_unique<Level>();
    // An equal scheduled_at still goes onto the run: the larger sequence keeps it ordered.
    Entry entry{job.scheduled_at(), next_sequence_++, std::move(job)};
    // In creation order (the usual case): onto the end of the run.
    if (level->in_order.empty() || !(entry.scheduled_at < level->in_order.back().scheduled_at)) {
        level->in_order.push_back(std::move(entry));
    } else {
        level->late.push_back(std::move(entry));
        // With runs_later as the comparator, the heap front is the entry that runs earliest.
        std::push_heap(level->late.begin(), level->late.end(), runs_later);
    }
    // Priority 200 sets bit 8 of word 3.
    occupied_[priority >> 6] |= std::uint64_t{1} << (priority & 63);
    ++size_;
}

std::uint8_t WaitingJobs::top_priority() const noexcept {
    for (int word = 3; word >= 0; --word) {
        // Only bit 8 set in word 3: countl_zero gives 55, and 3*64+63-55 = 200.
        if (occupied_[word]) return static_cast<std::uint8_t>(word * 64 + 63 - std::countl_zero(occupied_[word]));
    }
    return 0;
}

PackedJob WaitingJobs::pop_top() {
    const std::uint8_t priority = top_priority();
    Level& level = *levels_[priority];
    PackedJob job;
    // Both heads set: the run wins unless its head runs later than the heap's.
    const bool from_run =
        level.late.empty() || (!level.in_order.empty() && runs_later(level.late.front(), level.in_order.front()));
    if (from_run) {
        job = std::move(level.in_order.pop_front().job);
    } else {
        std::pop_heap(level.late.begin(), level.late.end(), runs_later);
        job = std::move(level.late.back().job);
        level.late.pop_back();
    }
    // The Level stays allocated for reuse; only its bit is cleared.
    if (level.empty()) occupied_[priority >> 6] &= ~(std::uint64_t{1} << (priority & 63));
    --size_;
    return job;
}

}  // namespace quelm_queue
