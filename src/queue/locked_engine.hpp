// LockedEngine: a QueueEngine behind one mutex, for owners shared between
// threads. An operation that ends by an exception may have left the engine
// half-changed, so the lock remembers it and refuses every later operation
// with the failure's description instead of running on a broken engine.
#pragma once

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
        std::lock_guard lock(mutex_);
        if (poisoned_) return quelm_base::Err{LockPoisoned{*poisoned_}};
        try {
            return std::forward<F>(op)(engine_);
        } catch (...) {
            poisoned_ = describe(std::current_exception());
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_.has_value();
    }

private:
    static std::string describe(std::exception_ptr failure);

    mutable std::mutex mutex_;
    std::optional<std::string> poisoned_;
    QueueEngine engine_;
};

}  // namespace quelm_queue
