/*
 * Keeps a bounded, ordered history of exhausted jobs in packed form, unpacking one only when it is
 * taken out by id or position. Entries are evicted by count at push time and by age in purge(),
 * both from the oldest end.
 */
#include "queue/dead_letter_queue.hpp"

#include <algorithm>
#include <utility>

namespace quelm_queue {

DeadLetterQueue::DeadLetterQueue(std::uint64_t max_size, std::uint64_t ttl_secs)
    : max_size_(max_size), ttl_secs_(ttl_secs) {
    // Capped so a large retention does not reserve its full size up front.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_size, max_reserved_dead_letters)));
}

void DeadLetterQueue::push(const QueueJob& job, double entered_at) {
    // A retention of 0 keeps none.
    if (max_size_ == 0) return;
    PackedJob packed = PackedJob::pack(job);
    // At retention the oldest entry goes first: a retention of 3 holding three entries drops the
    // oldest and ends with three again.
    if (entries_.size() >= max_size_) entries_.pop_front();
    entries_.push_back(Entry{std::move(packed), entered_at});
}

std::optional<std::size_t> DeadLetterQueue::find(std::string_view id) const noexcept {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Scanning from the oldest end makes duplicate ids resolve to the oldest entry.
        if (entries_.at(i).job.id() == id) return i;
    }
    return std::nullopt;
}

QueueJob DeadLetterQueue::take(std::size_t position) { return entries_.take(position).job.unpack(); }

std::optional<QueueJob> DeadLetterQueue::remove_by_id(std::string_view id) {
    const auto position = find(id);
    if (!position) return std::nullopt;
    return take(*position);
}

std::size_t DeadLetterQueue::purge(double now) {
    if (ttl_secs_ == 0) return 0;
    const double cutoff = now - static_cast<double>(ttl_secs_);
    std::size_t removed = 0;
    // Stops at the first entry inside the TTL even if newer ones behind it
    // are older (the clock may have been set back between pushes).
    while (!entries_.empty() && entries_.front().entered_at < cutoff) {
        entries_.pop_front();
        ++removed;
    }
    return removed;
}

std::vector<PackedJob> DeadLetterQueue::newest(std::size_t limit) const {
    const std::size_t count = std::min(limit, entries_.size());
    std::vector<PackedJob> jobs;
    jobs.reserve(count);
    // Index size-1-i walks backward from the newest entry.
    for (std::size_t i = 0; i < count; ++i) jobs.push_back(entries_.at(entries_.size() - 1 - i).job.clone());
    return jobs;
}

}  // namespace quelm_queue
