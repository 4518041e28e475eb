// The sweep and the drain over the registry's list.
#include "core/connection_registry.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace quelm_core {

namespace {

// Converts a steady-clock time point to whole nanoseconds since the clock's epoch, the unit of
// both now_ns_ and the deadlines packed into state_.
std::uint64_t steady_ns(std::chrono::steady_clock::time_point t) noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

WatchedConnection::WatchedConnection(std::shared_ptr<ConnectionRegistry> registry, int fd)
    : registry_(std::move(registry)), fd_(fd) {
    // Without a registry the entry is never listed, so wait(), leave() and the destructor do
    // nothing for it.
    if (registry_) registry_->add(*this);
}

WatchedConnection::~WatchedConnection() { leave(); }

void WatchedConnection::wait(WaitPhase phase, std::chrono::steady_clock::duration limit) noexcept {
    if (!registry_) return;
    // Limits beyond a century are no limit (and would overflow below).
    constexpr auto endless = std::chrono::hours(24 * 365 * 100);
    // The deadline counts from the last sweep, not from the clock; a negative limit is clamped to
    // zero and fires at the next sweep. Example: now_ns_ 1e9 and a 30 s limit give a deadline of
    // 31e9 ns.
    const std::uint64_t deadline =
        limit >= endless ? no_deadline
                         : registry_->now_ns_.load(std::memory_order_relaxed) +
                               static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::max(limit, std::chrono::steady_clock::duration::zero()))
                                       .count());
    // The clamp keeps the deadline within 61 bits, so shifting it left by 3 for the phase loses
    // none of it.
    state_.store(encode(std::min(deadline, no_deadline), phase), std::memory_order_relaxed);
}

bool WatchedConnection::draining() const noexcept { return registry_ && registry_->draining(); }

// remove() ignores an unlisted entry, so an explicit leave() followed by the destructor's is
// harmless.
void WatchedConnection::leave() noexcept {
    if (registry_) registry_->remove(*this);
}

// Seeded with the current time so that waits set before the first sweep still count from a real
// moment.
ConnectionRegistry::ConnectionRegistry() : now_ns_(steady_ns(std::chrono::steady_clock::now())) {}

void ConnectionRegistry::add(WatchedConnection& entry) {
    std::lock_guard lock(mutex_);
    entry.next_ = first_;
    if (first_) first_->prev_ = &entry;
    // New entries go to the head of the intrusive doubly linked list, so adding costs the same
    // whatever the list's length.
    first_ = &entry;
    entry.listed_ = true;
}

void ConnectionRegistry::remove(WatchedConnection& entry) noexcept {
    std::lock_guard lock(mutex_);
    // A second removal is a no-op, because listed_ is cleared below.
    if (!entry.listed_) return;
    if (entry.prev_) entry.prev_->next_ = entry.next_;
    else first_ = entry.next_;
    if (entry.next_) entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.listed_ = false;
}

void ConnectionRegistry::sweep(std::chrono::steady_clock::time_point now) {
    const std::uint64_t now_ns = steady_ns(now);
    now_ns_.store(now_ns, std::memory_order_relaxed);
    const bool closing_idle = draining();
    // Under the lock an entry cannot leave, so its descriptor is still open.
    std::lock_guard lock(mutex_);
    for (WatchedConnection* e = first_; e; e = e->next_) {
        std::uint64_t state = e->state_.load(std::memory_order_relaxed);
        // The low three bits hold the phase and the rest hold the deadline, as encode() packs
        // them.
        const auto phase = static_cast<WaitPhase>(state & 7);
        if (phase == WaitPhase::none) continue;
        // Example: a deadline of 31e9 with now_ns 32e9 fires; while draining, an idle entry fires
        // even before its deadline.
        if ((state >> 3) > now_ns && !(closing_idle && phase == WaitPhase::idle)) continue;
        // Fired once; when the connection has moved on meanwhile, its new wait decides.
        const std::uint64_t fired = WatchedConnection::encode(WatchedConnection::no_deadline, WaitPhase::none);
        // The swap succeeds only if state_ still holds what was loaded; a wait stored since then
        // wins and this entry is skipped this round.
        if (!e->state_.compare_exchange_strong(state, fired, std::memory_order_relaxed)) continue;
        // Set before the shutdown wakes the read, and paired with the acquire load in expired(),
        // so the woken task sees it.
        e->expired_.store(true, std::memory_order_release);
        ::shutdown(e->fd_, phase == WaitPhase::linger ? SHUT_RDWR : SHUT_RD);
    }
}

void ConnectionRegistry::start_drain() {
    // Set before sweeping so that this sweep already closes the connections that are idle now.
    draining_.store(true, std::memory_order_release);
    sweep(std::chrono::steady_clock::now());
}

}  // namespace quelm_core
