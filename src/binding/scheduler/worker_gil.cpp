#include "binding/scheduler/worker_gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"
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

// Workers with a thread state of their own, and whether the interpreter is
// ending (see end_python_workers).
struct Inside {
    std::mutex mutex;
    std::condition_variable left;
    std::size_t workers = 0;
    // Read without the lock on every task; set under it.
    std::atomic<bool> ending{false};
};

// Leaked on purpose: detached workers may use it until the process ends.
Inside& inside() {
    static Inside* state = new Inside;
    return *state;
}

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
    Inside& in = inside();
    std::lock_guard lock(in.mutex);
    if (--in.workers == 0) in.left.notify_all();
}

PyObject* end_workers(PyObject*, PyObject*) noexcept {
    end_python_workers();
    Py_RETURN_NONE;
}

PyMethodDef end_workers_def = {"_end_python_workers", end_workers, METH_NOARGS,
                               "_end_python_workers()\n--\n\n"};

}  // namespace

bool take_worker_gil() {
    WorkerGil& w = worker_gil;
    Inside& in = inside();
    if (!w.thread_state) {
        // Counted under the lock that the exit's wait reads it with.
        std::lock_guard lock(in.mutex);
        if (in.ending.load(std::memory_order_relaxed)) return false;
        ++in.workers;
    } else if (in.ending.load(std::memory_order_acquire)) {
        leave_interpreter();
        return false;
    } else if (w.held) {
        return true;
    }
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
    return true;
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

void end_python_workers() {
    Inside& in = inside();
    {
        std::lock_guard lock(in.mutex);
        in.ending.store(true, std::memory_order_release);
    }
    // The workers inside need the GIL to finish and leave.
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(in.mutex);
        in.left.wait(lock, [&] { return in.workers == 0; });
    }
    PyEval_RestoreThread(saved);
}

void end_python_workers_at_exit() {
    PyRef function = PyRef::check(PyCFunction_NewEx(&end_workers_def, nullptr, nullptr));
    PyRef atexit = PyRef::check(PyImport_ImportModule("atexit"));
    PyRef registered = PyRef::check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
}

}  // namespace quelm_binding
