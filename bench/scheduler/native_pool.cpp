// The worker pool's own ceiling: empty native tasks submitted from one
// thread and run to completion, in tasks per second. Prints one line per
// worker count: "<workers> <tasks> <seconds> <tasks/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "scheduler/task_scheduler.hpp"

int main(int argc, char** argv) {
    using namespace quelm_scheduler;
    const long tasks = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    for (int i = 2; i < argc || i == 2; ++i) {
        const std::size_t workers = argc > i ? std::strtoul(argv[i], nullptr, 10) : 2;
        auto made = TaskScheduler::create(SchedulerConfig{workers});
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
        TaskScheduler& scheduler = *made.value();
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < tasks; ++n) scheduler.submit(Task::create([] {}));
        while (scheduler.stats().tasks_completed < static_cast<std::uint64_t>(tasks)) std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%zu %ld %.6f %.0f\n", workers, tasks, seconds, static_cast<double>(tasks) / seconds);
    }
    return 0;
}
