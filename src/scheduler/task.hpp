// Tasks of the worker pool: a one-shot callable with a priority, the time
// it was made and an optional deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quelm_scheduler {

enum class Priority : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };

// Weight of a priority in the shared heap's order.
constexpr std::int64_t weight(Priority priority) noexcept {
    switch (priority) {
        case Priority::Low: return 0;
        case Priority::Normal: return 10'000'000;
        case Priority::High: return 50'000'000;
        case Priority::Critical: return 100'000'000;
    }
    return 0;
}

// A move-only callable taking and returning nothing, run at most once.
// (std::function needs copyable targets; the binding's closures own Python
// references and cannot be copied.)
class TaskFn {
public:
    TaskFn() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TaskFn>>>
    TaskFn(F&& f) : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const noexcept { return body_ != nullptr; }
    void operator()() { body_->run(); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Body final : Callable {
        explicit Body(F&& f) : f_(std::move(f)) {}
        explicit Body(const F& f) : f_(f) {}
        void run() override { f_(); }
        F f_;
    };
    std::unique_ptr<Callable> body_;
};

using Clock = std::chrono::steady_clock;

struct Task {
    TaskFn func;
    Priority priority = Priority::Normal;
    Clock::time_point created_at = Clock::now();
    std::optional<Clock::time_point> deadline;

    static Task create(TaskFn func) {
        Task task;
        task.func = std::move(func);
        return task;
    }
};

// A task as it waits: with its submission number.
struct PriorityTask {
    Clock::time_point created_at;
    std::optional<Clock::time_point> deadline;
    TaskFn func;
    std::uint64_t seq = 0;
    Priority priority = Priority::Normal;
};

}  // namespace quelm_scheduler
