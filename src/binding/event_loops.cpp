/*
 * Starts one asyncio event loop per detached thread and hands out handles to them. start creates
 * each loop with the GIL held and gives its thread its own reference. Each thread names itself,
 * makes the loop its current loop, attaches its LoopQueue, reports ready and runs run_forever.
 * start waits up to five seconds for every thread to report ready. clone makes a handle with new
 * loop references that shares the queues, running flag and index counter, and stop asks each loop
 * to stop on its own thread. Python errors inside a loop thread are cleared rather than raised.
 */
#include "binding/event_loops.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/module_state.hpp"
#include "binding/py_ref.hpp"

namespace quelm_binding {

namespace {

// If not every thread has reported ready by this deadline, start raises RuntimeError.
constexpr auto ready_timeout = std::chrono::seconds(5);

void discard_error() noexcept { PyErr_Clear(); }

// Names the thread for Python (threading.current_thread().name) and, as far
// as the 15-byte kernel limit allows, for the OS.
void name_thread(std::size_t index) {
    // The kernel name is cut to 15 bytes. "quelm-loop-" is 11 characters, so indexes up to 9999
    // fit whole, and index 12345 becomes "quelm-loop-1234". The Python name uses
    // loop_thread_prefix and is not cut.
    std::string os_name = "quelm-loop-" + std::to_string(index);
    pthread_setname_np(pthread_self(), os_name.substr(0, 15).c_str());
    PyObject* threading = PyImport_ImportModule("threading");
    if (!threading) return discard_error();
    PyRef module = PyRef::steal(threading);
    PyRef current = PyRef::steal(PyObject_CallMethod(module.get(), "current_thread", nullptr));
    if (!current) return discard_error();
    std::string name = loop_thread_prefix + std::to_string(index);
    PyRef text = PyRef::steal(PyUnicode_FromString(name.c_str()));
    if (!text || PyObject_SetAttrString(current.get(), "name", text.get()) < 0) discard_error();
}

// Runs one loop until it stops. The thread keeps its own reference to the
// loop and holds the GIL except while the loop waits in its selector.
void loop_thread_body(PyObject* loop, std::shared_ptr<LoopQueue> queue, std::size_t index,
                      std::shared_ptr<std::atomic<std::size_t>> ready) {
    // The thread has no Python thread state of its own, so it takes the GIL through
    // PyGILState_Ensure. The inner block closes before the release so `owned` drops the loop with
    // the GIL held.
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        PyRef owned = PyRef::steal(loop);
        name_thread(index);
        PyObject* asyncio = module_state().asyncio;
        PyRef set = PyRef::steal(PyObject_CallMethod(asyncio, "set_event_loop", "O", loop));
        if (!set) discard_error();
        // A failed attach still lets the loop run and count as ready. Only detach is then skipped.
        bool attached = true;
        try {
            queue->attach(loop, queue);
        } catch (...) {
            discard_error();
            attached = false;
        }
        // Ready is counted before run_forever starts, so start may return just before the loops
        // spin.
        ready->fetch_add(1);
        PyRef result = PyRef::steal(PyObject_CallMethod(loop, "run_forever", nullptr));
        if (!result) discard_error();
        if (attached) queue->detach(loop);
    }
    PyGILState_Release(gil);
}

// The first call caches asyncio and asyncio.Task in the module state. Task is stored before
// asyncio is, so a failed Task lookup leaves asyncio unset and the next call retries the import.
PyObject* import_asyncio() {
    ModuleState& st = module_state();
    if (!st.asyncio) {
        PyRef asyncio = PyRef::check(PyImport_Import(st.str_asyncio));
        st.task_type = PyRef::check(PyObject_GetAttrString(asyncio.get(), "Task")).release();
        st.asyncio = asyncio.release();
    }
    return st.asyncio;
}

}  // namespace

EventLoopHandle EventLoopHandle::start(std::size_t count) {
    PyObject* asyncio = import_asyncio();
    EventLoopHandle handle;
    handle.loops_.reserve(count);
    handle.running_ = std::make_shared<std::atomic<bool>>(false);
    handle.next_index_ = std::make_shared<std::atomic<std::size_t>>(0);
    auto ready = std::make_shared<std::atomic<std::size_t>>(0);

    for (std::size_t i = 0; i < count; ++i) {
        // Each loop gets two references. One goes to the handle through clone, and the other is
        // released into its thread, which steals it.
        PyRef loop = PyRef::check(PyObject_CallMethod(asyncio, "new_event_loop", nullptr));
        handle.loops_.push_back(DeferredRef::steal(loop.clone().release()));
        auto queue = std::make_shared<LoopQueue>();
        handle.queues_.push_back(queue);
        PyObject* thread_ref = loop.release();
        try {
            std::thread(loop_thread_body, thread_ref, std::move(queue), i, ready).detach();
        } catch (const std::system_error& e) {
            Py_DECREF(thread_ref);
            throw raise(PyExc_RuntimeError,
                        "Failed to start event loop thread " + std::to_string(i) + ": " + e.code().message());
        }
    }

    // Threads need the GIL to reach ready, so waiting happens with the GIL released, yielding in a
    // busy loop.
    bool started = ready->load() >= count;
    if (!started) {
        // The loop threads need the GIL to get ready.
        GilRelease unlocked;
        const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
        while (!started && std::chrono::steady_clock::now() <= deadline) {
            std::this_thread::yield();
            started = ready->load() >= count;
        }
    }
    if (!started) throw raise(PyExc_RuntimeError, "Event loop threads failed to start within 5 seconds");
    // running_ turns true only once all threads reported ready. Before that, stop does nothing.
    handle.running_->exchange(true);
    return handle;
}

EventLoopHandle EventLoopHandle::clone() const {
    // Takes the GIL itself for the reference increments, so callers need not hold it.
    GilAcquire gil;
    EventLoopHandle copy;
    copy.loops_.reserve(loops_.size());
    for (const auto& loop : loops_) copy.loops_.push_back(DeferredRef::steal(Py_NewRef(loop.get())));
    copy.queues_ = queues_;
    copy.running_ = running_;
    copy.next_index_ = next_index_;
    return copy;
}

void EventLoopHandle::stop() const {
    // running_ is never cleared here, so a second stop schedules another loop.stop call on each
    // loop.
    if (!running_->load()) return;
    ErrorScope keep_pending_error;
    for (const auto& loop : loops_) {
        // stop() from another thread only sets a flag, which an idle loop
        // would not see until something woke its selector: schedule the stop
        // on the loop itself, which also wakes it.
        PyRef stop = PyRef::steal(PyObject_GetAttrString(loop.get(), "stop"));
        PyRef done = stop ? PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", stop.get()))
                          : PyRef{};
        if (!done) discard_error();
    }
}

}  // namespace quelm_binding
