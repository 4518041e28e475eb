// WakeBatch: wake-ups that a thread makes while it works through a batch
// of requests, sent together instead of one by one.
//
// An application usually sends its response start and its body within one
// step of the event loop, and each would wake the connection's thread: two
// cross-thread wake-ups (each a system call, often a context switch) where
// one would do. While a batch is open on a thread, ResponseChannel defers
// its consumer's wake-ups to it; a wake-up already deferred for the same
// signal is not repeated. flush() sends what was deferred, in order; the
// batch's end flushes too, and so does the deferral that reaches
// max_deferred_wakes. A thread with no open batch wakes at once.
//
// The cap keeps the connections' thread busy while the loop works through
// a long batch: held to the end of a drain of 64 requests, the wake-ups
// cost Starlette 6% of its requests per second (the connections' thread
// sat idle meanwhile); with the cap its rate is that of unbatched wake-ups.
#pragma once

#include <cstddef>
#include <memory>

#include "channel/wake_signal.hpp"

namespace quelm_channel {

// Wake-ups deferred before they are sent without waiting for the batch's end.
inline constexpr std::size_t max_deferred_wakes = 8;

class WakeBatch {
public:
    // Opens a batch on this thread; one opened inside another adds nothing
    // (the outer one sends).
    WakeBatch() noexcept;
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Sends every wake-up deferred so far.
    void flush() noexcept;

    // Defers signal's wake-up to the batch open on this thread, keeping
    // `owner` (which owns the signal) alive until it is sent. False when no
    // batch is open here, or the wake-up could not be recorded: the caller
    // then wakes at once.
    static bool defer(const std::shared_ptr<const void>& owner, WakeSignal& signal) noexcept;
    // Whether a batch is open on this thread: asked first, so that a
    // caller makes the owner's reference only when it will be kept.
    static bool open_here() noexcept;

private:
    bool outermost_;
};

}  // namespace quelm_channel
