// LockedEngine: a QueueEngine behind one mutex, for owners shared between
// threads. An operation that ends by an exception may have left the engine
// half-changed, so the lock remembers it and refuses every later operation
// with the failure's description instead of running on a broken engine.
//
// A consumer may wait for work (run_until_found): it sleeps with the lock
// released until another operation has run or the next delayed job comes
// due. Operations wake sleepers only when there are some.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "queue/queue_engine.hpp"

namespace quelm_queue {

struct LockPoisoned {
    std::string description;
};

class LockedEngine {
public:
    explicit LockedEngine(const QueueConfig& config, Clock clock = system_clock())
        : engine_(config, std::move(clock)) {}

    // Runs op(engine) under the lock. An exception from op still reaches
    // the caller, and poisons the lock on its way out.
    template <class F>
    auto run(F&& op) -> quelm_base::Result<std::invoke_result_t<F, QueueEngine&>, LockPoisoned> {
        std::unique_lock lock(mutex_);
        if (poisoned_) return quelm_base::Err{LockPoisoned{*poisoned_}};
        auto result = guarded(op);
        if (sleepers_ != 0) {
            lock.unlock();
            changed_.notify_all();
        }
        return result;
    }

    // Runs op(engine), which answers a container, until the answer is not
    // empty or `until` has passed; the last answer is returned. Between
    // tries the lock is released while waiting for another operation or
    // for the next delayed job to come due.
    template <class F>
    auto run_until_found(F&& op, std::chrono::steady_clock::time_point until)
        -> quelm_base::Result<std::invoke_result_t<F, QueueEngine&>, LockPoisoned> {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (poisoned_) return quelm_base::Err{LockPoisoned{*poisoned_}};
            auto result = guarded(op);
            const Clock::time_point now = Clock::now();
            if (!result.empty() || now >= until) return result;
            Clock::time_point wake = until;
            // A due job still waiting to be promoted has a full queue: only
            // another operation can make room, so it sets no alarm.
            if (const auto due = engine_.next_due()) {
                const double ahead = *due - engine_.now();
                const double left = std::chrono::duration<double>(until - now).count();
                if (ahead > 0 && ahead < left) {
                    wake = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead));
                }
            }
            ++sleepers_;
            changed_.wait_until(lock, wake);
            --sleepers_;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_.has_value();
    }

private:
    static std::string describe(std::exception_ptr failure);

    // op(engine) under the held lock; an exception poisons the lock.
    template <class F>
    auto guarded(F& op) -> std::invoke_result_t<F, QueueEngine&> {
        try {
            return op(engine_);
        } catch (...) {
            poisoned_ = describe(std::current_exception());
            throw;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t sleepers_ = 0;
    std::optional<std::string> poisoned_;
    QueueEngine engine_;
};

}  // namespace quelm_queue
