// ConnectionRegistry: the live connections of one server run, so that one
// periodic sweep enforces every connection's deadline and the drain can close
// the idle ones. A connection publishes what it waits for with one atomic
// store; no timer is touched and no clock is read per request: deadlines are
// counted from the time of the last sweep, so they hold to within one sweep
// interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quelm_core {

// What a connection is waiting for from its peer.
enum class WaitPhase : std::uint8_t {
    none,    // not waiting on the peer: a handler runs or a response is written
    idle,    // the first byte of the next request
    head,    // the rest of a request head
    body,    // more of a request body the handler reads
    linger,  // the peer's close, after an error answer
};

class ConnectionRegistry;

// One connection's entry, registered for the entry's life. Written by the
// connection's task, read by the sweeps on another thread.
class WatchedConnection {
public:
    // Registers `fd` with `registry` (none: nothing is watched).
    WatchedConnection(std::shared_ptr<ConnectionRegistry> registry, int fd);
    ~WatchedConnection();
    WatchedConnection(const WatchedConnection&) = delete;
    WatchedConnection& operator=(const WatchedConnection&) = delete;

    // Waits in `phase` for at most `limit` from now (the last sweep).
    void wait(WaitPhase phase, std::chrono::steady_clock::duration limit) noexcept;
    // No deadline until the next wait.
    void stop_waiting() noexcept { state_.store(encode(no_deadline, WaitPhase::none), std::memory_order_relaxed); }
    // True once a deadline passed, or the drain found the connection idle:
    // its read side has been shut down and it should end.
    bool expired() const noexcept { return expired_.load(std::memory_order_acquire); }
    bool draining() const noexcept;
    // Leaves the registry, which no longer touches the descriptor. Call it
    // before the socket is closed or handed over.
    void leave() noexcept;

private:
    friend class ConnectionRegistry;
    static constexpr std::uint64_t no_deadline = ~std::uint64_t{0} >> 3;
    static constexpr std::uint64_t encode(std::uint64_t deadline_ns, WaitPhase phase) noexcept {
        return deadline_ns << 3 | static_cast<std::uint64_t>(phase);
    }

    std::shared_ptr<ConnectionRegistry> registry_;
    int fd_;
    // Deadline in steady-clock nanoseconds, shifted left by 3, or'ed with the phase.
    std::atomic<std::uint64_t> state_{encode(no_deadline, WaitPhase::none)};
    std::atomic<bool> expired_{false};
    // The registry's list, under its mutex.
    WatchedConnection* prev_ = nullptr;
    WatchedConnection* next_ = nullptr;
    bool listed_ = false;
};

class ConnectionRegistry {
public:
    ConnectionRegistry();
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Expires every connection whose deadline has passed by `now` and, once
    // draining, every idle one: the read side of its socket is shut down (both
    // sides when lingering), which wakes its pending read.
    void sweep(std::chrono::steady_clock::time_point now);
    // From now on idle connections are closed; those idle now at once.
    void start_drain();
    bool draining() const noexcept { return draining_.load(std::memory_order_acquire); }

private:
    friend class WatchedConnection;
    void add(WatchedConnection& entry);
    void remove(WatchedConnection& entry) noexcept;

    std::mutex mutex_;
    WatchedConnection* first_ = nullptr;
    // Steady-clock nanoseconds at the last sweep.
    std::atomic<std::uint64_t> now_ns_;
    std::atomic<bool> draining_{false};
};

}  // namespace quelm_core
