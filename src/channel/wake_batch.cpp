#include "channel/wake_batch.hpp"

#include <utility>

namespace quelm_channel {

namespace {

thread_local WakeBatch* open_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() noexcept : outermost_(open_batch == nullptr) {
    if (outermost_) open_batch = this;
}

WakeBatch::~WakeBatch() {
    if (!outermost_) return;
    flush();
    open_batch = nullptr;
}

void WakeBatch::flush() noexcept {
    // Taken out first: a wake-up that runs code deferring again (it never
    // should) would otherwise change the vector under the loop.
    std::vector<Deferred> sending = std::exchange(deferred_, {});
    for (const Deferred& item : sending) item.signal->wake();
    sending.clear();
    if (deferred_.empty()) deferred_ = std::move(sending);  // keeps its capacity
}

bool WakeBatch::defer(const std::shared_ptr<const void>& owner, WakeSignal& signal) noexcept {
    WakeBatch* batch = open_batch;
    if (!batch || !owner) return false;
    if (!batch->deferred_.empty() && batch->deferred_.back().signal == &signal) return true;
    try {
        batch->deferred_.push_back({owner, &signal});
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace quelm_channel
