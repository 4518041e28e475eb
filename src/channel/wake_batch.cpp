#include "channel/wake_batch.hpp"

#include <utility>
#include <vector>

namespace quelm_channel {

namespace {

struct Deferred {
    std::shared_ptr<const void> owner;
    WakeSignal* signal;
};

// The batch open on this thread, and what it deferred: kept from batch to
// batch, so that a thread's list is allocated once.
thread_local bool batch_open = false;
thread_local std::vector<Deferred> deferred;

}  // namespace

WakeBatch::WakeBatch() noexcept : outermost_(!batch_open) { batch_open = true; }

WakeBatch::~WakeBatch() {
    if (!outermost_) return;
    flush();
    batch_open = false;
}

namespace {

void send_deferred() noexcept {
    // By index: a wake-up runs no code of ours, but a list that grew
    // meanwhile would still be walked to its end.
    for (std::size_t i = 0; i < deferred.size(); ++i) deferred[i].signal->wake();
    deferred.clear();
}

}  // namespace

void WakeBatch::flush() noexcept { send_deferred(); }

bool WakeBatch::open_here() noexcept { return batch_open; }

bool WakeBatch::defer(const std::shared_ptr<const void>& owner, WakeSignal& signal) noexcept {
    if (!batch_open || !owner) return false;
    if (!deferred.empty() && deferred.back().signal == &signal) return true;
    try {
        deferred.push_back({owner, &signal});
    } catch (...) {
        return false;
    }
    if (deferred.size() >= max_deferred_wakes) send_deferred();
    return true;
}

}  // namespace quelm_channel
