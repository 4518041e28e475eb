// WaitingJobs: the jobs a queue has taken out of its FIFO, handed out by
// priority (higher first), then creation time (earlier first), then the
// order they arrived here.
//
// A binary heap over all of them costs a logarithmic sift with a cache miss
// per level for every job. Here each priority keeps two sources: a run of
// jobs that arrived in creation order, appended and taken at its ends in
// constant time, and a small heap for the few that arrive out of order (a
// retried job keeps its old creation time). Taking a job compares the
// heads of the two. A bitmap finds the highest priority that holds jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "queue/packed_job.hpp"
#include "queue/ring_buffer.hpp"

namespace quelm_queue {

class WaitingJobs {
public:
    void push(PackedJob job);
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    // Requires !empty().
    std::uint8_t top_priority() const noexcept;
    PackedJob pop_top();

private:
    struct Entry {
        double scheduled_at;
        std::uint64_t sequence;
        PackedJob job;
    };
    // For the late heap: true when a runs after b.
    static bool runs_later(const Entry& a, const Entry& b) noexcept;

    struct Level {
        RingBuffer<Entry> in_order;
        std::vector<Entry> late;  // heap by runs_later
        bool empty() const noexcept { return in_order.empty() && late.empty(); }
    };

    std::array<std::unique_ptr<Level>, 256> levels_{};
    std::array<std::uint64_t, 4> occupied_{};  // bit p set: levels_[p] holds jobs
    std::size_t size_ = 0;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace quelm_queue
