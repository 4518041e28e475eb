#include "binding/scheduler/worker_gil.hpp"

#include <chrono>

#include "binding/toolkit/deferred_release.hpp"
#include "scheduler/worker_pool.hpp"

namespace quelm_binding {

namespace {

// Why a worker keeps the GIL from one task to the next: taking it costs a
// hand-over from whichever thread holds it, and a pool of tiny callables
// that took and gave it back per task spent its time in hand-overs (three
// times slower than a thread pool whose Python workers keep it). So a
// worker keeps the GIL while it finds Python tasks, up to `hold_limit` at a
// time, and gives it back when it runs out of work. Other Python threads
// still get it: the tasks' own bytecode honours the interpreter's switch
// requests, and the limit bounds runs of tasks that run no bytecode.
constexpr auto hold_limit = std::chrono::milliseconds(2);

// A worker's thread state lives from its first task until it runs out of
// work: it is made once per busy spell, not once per task (making and
// deleting one costs far more than a tiny task). The GIL given back after
// `hold_limit` keeps the thread state; running out of work deletes it, so
// an idle worker holds nothing of the interpreter's.
struct WorkerGil {
    PyGILState_STATE state{};
    PyThreadState* thread_state = nullptr;
    bool held = false;
    std::chrono::steady_clock::time_point since;
};

thread_local WorkerGil worker_gil;

// The pool's idle hook: out of work, leave the interpreter. Not noexcept:
// taking the GIL back while the interpreter finalizes ends this thread
// with pthread_exit, an unwind that must not meet a noexcept frame.
void leave_interpreter() {
    WorkerGil& w = worker_gil;
    if (!w.thread_state) return;
    if (!w.held) PyEval_RestoreThread(w.thread_state);
    w.thread_state = nullptr;
    w.held = false;
    PyGILState_Release(w.state);
}

}  // namespace

void take_worker_gil() {
    WorkerGil& w = worker_gil;
    if (w.held) return;
    if (!w.thread_state) {
        w.state = PyGILState_Ensure();
        w.thread_state = PyThreadState_Get();
        quelm_scheduler::set_idle_hook(&leave_interpreter);
    } else {
        PyEval_RestoreThread(w.thread_state);
    }
    w.held = true;
    w.since = std::chrono::steady_clock::now();
    drain_deferred_releases();
}

// After a long enough hold, lets other Python threads in; keeps the
// thread state for this worker's next task.
void yield_worker_gil_if_held_long() noexcept {
    WorkerGil& w = worker_gil;
    if (w.held && std::chrono::steady_clock::now() - w.since > hold_limit) {
        w.held = false;
        PyEval_SaveThread();
    }
}

}  // namespace quelm_binding
