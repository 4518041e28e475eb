// Request metrics: a bounded ring of per-request spans shared by handle
// between the engine, its request handler and every collector, plus four
// process-wide nanosecond counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelm_metrics {

struct Span {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::uint64_t latency_ns = 0;
};

inline constexpr std::size_t metrics_capacity = 10000;

// A handle: copies share one store. Pushing into a full ring discards the
// oldest span; the ring's storage is allocated once, when the store is made.
class MetricsBuffer {
public:
    MetricsBuffer();

    void push(Span span);
    // The last min(n, held) spans, oldest first; the ring is unchanged.
    std::vector<Span> tail(std::size_t n) const;
    // Every span, oldest first; the ring is left empty.
    std::vector<Span> drain();
    std::size_t buffered() const;

    bool shares_store_with(const MetricsBuffer& other) const noexcept { return store_ == other.store_; }

private:
    struct Store {
        mutable std::mutex mutex;
        std::vector<Span> slots;  // metrics_capacity entries, reused in place
        std::size_t head = 0;     // index of the oldest span
        std::size_t size = 0;
    };
    std::shared_ptr<Store> store_;
};

// Process-wide counters; add to them with add_saturating.
inline std::atomic<std::uint64_t> QUELM_EVENT_LOOP_LAG_NS{0};
inline std::atomic<std::uint64_t> QUELM_DATABASE_WAIT_TIME_NS{0};
inline std::atomic<std::uint64_t> QUELM_SCHEDULING_LATENCY_NS{0};
inline std::atomic<std::uint64_t> QUELM_SERIALIZATION_TIME_NS{0};

// The largest value a counter holds; additions past it stop there.
inline constexpr std::uint64_t counter_ceiling = std::numeric_limits<std::uint64_t>::max();

// Adds `amount`, stopping at counter_ceiling: a total that wrapped would
// read as a small, plausible and wrong figure, while one pinned at the top
// is plainly out of range. Lock-free; racing adders each land once.
inline void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = amount > counter_ceiling - current ? counter_ceiling : current + amount;
    } while (next != current && !counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

}  // namespace quelm_metrics
