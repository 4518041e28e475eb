// DeadLetterQueue: the jobs of one queue whose attempts ran out, oldest
// first, each with the clock reading of its arrival. Holds at most its
// retention (a push at it evicts the oldest first; a retention of 0 keeps
// nothing); entries older than the TTL leave only through purge().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "queue/job.hpp"
#include "queue/packed_job.hpp"
#include "queue/ring_buffer.hpp"

namespace quelm_queue {

// Room reserved up front, whatever the retention.
constexpr std::size_t max_reserved_dead_letters = 4096;

class DeadLetterQueue {
public:
    DeadLetterQueue(std::uint64_t max_size, std::uint64_t ttl_secs);

    void push(const QueueJob& job, double entered_at);

    // The oldest entry with this id, taken out.
    std::optional<QueueJob> remove_by_id(std::string_view id);

    // Removes entries from the oldest while they are older than the TTL;
    // returns how many. A TTL of 0 removes nothing.
    std::size_t purge(double now);

    // Copies of the newest `limit` entries, newest first.
    std::vector<PackedJob> newest(std::size_t limit) const;

    std::size_t size() const noexcept { return entries_.size(); }
    std::uint64_t max_size() const noexcept { return max_size_; }
    std::uint64_t ttl_secs() const noexcept { return ttl_secs_; }

    // Position of the oldest entry with this id, so that a caller can
    // check where the job would go before taking it out.
    std::optional<std::size_t> find(std::string_view id) const noexcept;
    std::string_view queue_at(std::size_t position) const noexcept { return entries_.at(position).job.queue(); }
    QueueJob take(std::size_t position);

private:
    struct Entry {
        PackedJob job;
        double entered_at;
    };

    RingBuffer<Entry> entries_;
    std::uint64_t max_size_;
    std::uint64_t ttl_secs_;
};

}  // namespace quelm_queue
