#include "binding/asgi/event_loops.hpp"

#include <pthread.h>

#include <chrono>
#include <string>
#include <system_error>

#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/gil.hpp"
#include "binding/module_state.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr auto ready_timeout = std::chrono::seconds(5);
constexpr auto stop_grace = std::chrono::seconds(5);
constexpr std::string_view log_target = "_quelm_engine::loops";

void discard_error() noexcept { PyErr_Clear(); }

// Names the thread for Python (threading.current_thread().name) and, as far
// as the 15-byte kernel limit allows, for the OS.
void name_thread(std::size_t index) {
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
                      std::shared_ptr<std::atomic<std::size_t>> ready,
                      std::shared_ptr<std::atomic<std::size_t>> finished) noexcept {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        PyRef owned = PyRef::steal(loop);
        name_thread(index);
        PyRef set = PyRef::steal(PyObject_CallMethod(asyncio_module(), "set_event_loop", "O", loop));
        if (!set) discard_error();
        bool attached = true;
        try {
            queue->attach(loop, queue);
        } catch (...) {
            discard_error();
            attached = false;
        }
        ready->fetch_add(1);
        PyRef result = PyRef::steal(PyObject_CallMethod(loop, "run_forever", nullptr));
        if (!result) discard_error();
        if (attached) queue->detach(loop);
    }
    PyGILState_Release(gil);
    finished->fetch_add(1, std::memory_order_release);
}

// Waits with the GIL released until `counter` reaches `target` or the time
// is up; true when it was reached.
bool wait_for_count(const std::atomic<std::size_t>& counter, std::size_t target, std::chrono::seconds timeout) {
    if (counter.load(std::memory_order_acquire) >= target) return true;
    GilRelease unlocked;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (counter.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

EventLoopPool::EventLoopPool(std::size_t count) {
    PyObject* asyncio = asyncio_module();
    loops_.reserve(count);
    threads_.reserve(count);
    // A failure below leaves a half-made pool: what it started is stopped
    // and joined before the error goes on.
    try {
        for (std::size_t i = 0; i < count; ++i) {
            PyRef loop = PyRef::check(PyObject_CallMethod(asyncio, "new_event_loop", nullptr));
            auto queue = std::make_shared<LoopQueue>();
            PyRef thread_ref = loop;
            try {
                threads_.emplace_back(loop_thread_body, thread_ref.get(), queue, i, ready_, finished_);
            } catch (const std::system_error& e) {
                throw raise(PyExc_RuntimeError,
                            "Failed to start event loop thread " + std::to_string(i) + ": " + e.code().message());
            }
            (void)thread_ref.release();  // the thread owns it now
            loops_.push_back(std::move(loop));
            handle_.queues_.push_back(std::move(queue));
        }
        if (!wait_for_count(*ready_, count, ready_timeout)) {
            throw raise(PyExc_RuntimeError, "Event loop threads failed to start within 5 seconds");
        }
    } catch (...) {
        ErrorScope keep_pending;
        stop_and_join();
        throw;
    }
}

EventLoopPool::~EventLoopPool() { stop_and_join(); }

void EventLoopPool::stop_and_join() noexcept {
    if (threads_.empty()) return;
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
    const bool all_ended = wait_for_count(*finished_, threads_.size(), stop_grace);
    {
        GilRelease unlocked;
        for (auto& thread : threads_) {
            if (all_ended) {
                thread.join();
            } else {
                thread.detach();
            }
        }
    }
    if (!all_ended) {
        quelm_log::log(quelm_log::Level::warn, log_target,
                       "An event loop did not stop within {} s; its thread is left to end on its own",
                       stop_grace.count());
    }
    threads_.clear();
}

}  // namespace quelm_binding
