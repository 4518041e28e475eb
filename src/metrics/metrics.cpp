#include "metrics/metrics.hpp"

#include <algorithm>

namespace quelm_metrics {

MetricsBuffer::MetricsBuffer() : store_(std::make_shared<Store>()) { store_->slots.resize(metrics_capacity); }

void MetricsBuffer::push(Span span) {
    Store& s = *store_;
    std::lock_guard lock(s.mutex);
    // A full ring drops its oldest span by advancing head, so the write lands in the freed slot:
    // with head 3 and size 10000, head becomes 4 and the write index 3.
    if (s.size == metrics_capacity) {
        s.head = (s.head + 1) % metrics_capacity;
        --s.size;
    }
    s.slots[(s.head + s.size) % metrics_capacity] = std::move(span);
    ++s.size;
}

std::vector<Span> MetricsBuffer::tail(std::size_t n) const {
    const Store& s = *store_;
    std::vector<Span> out;
    std::lock_guard lock(s.mutex);
    std::size_t count = std::min(n, s.size);
    out.reserve(count);
    // Begins count spans before the newest; n of 0 gives an empty vector.
    for (std::size_t i = s.size - count; i < s.size; ++i) out.push_back(s.slots[(s.head + i) % metrics_capacity]);
    return out;
}

std::vector<Span> MetricsBuffer::drain() {
    Store& s = *store_;
    std::vector<Span> out;
    std::lock_guard lock(s.mutex);
    out.reserve(s.size);
    for (std::size_t i = 0; i < s.size; ++i) out.push_back(std::move(s.slots[(s.head + i) % metrics_capacity]));
    // Restarting head at 0 puts the next push in the first slot.
    s.head = 0;
    s.size = 0;
    return out;
}

std::size_t MetricsBuffer::buffered() const {
    std::lock_guard lock(store_->mutex);
    return store_->size;
}

}  // namespace quelm_metrics
