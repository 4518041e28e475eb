// WakeSignal: wakes one waiting asio coroutine from any thread.
//
// A one-slot asio channel used purely as a signal, as inside
// ResponseChannel: the state it announces lives elsewhere (under the
// sender's own lock), so a wake-up sent before the waiter waits stays in the
// slot and is never lost, and wake-ups sent while one is pending merge.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <list>

namespace quelm_channel {

// How many WakeSignals exist in the process. Each one refers to the
// io_context of its executor: while any exists, that context must not be
// destroyed (a wake-up, or the signal's own end, would reach into it).
inline std::atomic<std::size_t> LIVE_WAKE_SIGNALS{0};

inline std::size_t live_wake_signals() noexcept { return LIVE_WAKE_SIGNALS.load(std::memory_order_acquire); }

class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {
        LIVE_WAKE_SIGNALS.fetch_add(1, std::memory_order_relaxed);
    }
    ~WakeSignal() { LIVE_WAKE_SIGNALS.fetch_sub(1, std::memory_order_acq_rel); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Any thread; never blocks.
    void wake() noexcept { (void)slot_.try_send(boost::system::error_code{}); }

    // One waiter at a time; returns at once when a wake-up is pending. The
    // operation itself, not a coroutine around it: waits happen several
    // times per request, and a wrapping frame would cost an allocation each.
    auto wait() { return slot_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)); }

private:
    // The standard traits buffer in a std::deque, which allocates even
    // while empty; an empty std::list owns no memory.
    struct Traits : boost::asio::experimental::channel_traits<void(boost::system::error_code)> {
        template <typename... Signatures>
        struct rebind {
            using other = Traits;
        };
        template <typename Element>
        struct container {
            using type = std::list<Element>;
        };
    };
    using Slot = boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, Traits,
                                                                    void(boost::system::error_code)>;
    Slot slot_;
};

}  // namespace quelm_channel
