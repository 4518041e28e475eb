// LoopQueue: hands work from native threads to one event loop's thread.
//
// Why: a native I/O thread that takes the GIL per request waits for it
// behind the busy loop (up to the interpreter's switch interval) and makes
// the loop switch threads too. Instead the I/O thread queues a native record
// and, only when the queue was empty, writes the loop's eventfd; the loop,
// which watches the eventfd with add_reader, drains the whole queue in one
// callback on its own thread, already holding the GIL.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// What work running on a loop thread may use (GIL held). The queue owns
// these references from attach to detach; deferred, as the queue itself may
// be dropped last by a native thread without the GIL.
struct LoopContext {
    DeferredRef loop;
    // Tasks started here stay referenced until done: asyncio keeps tasks
    // only weakly, and a task waiting on a future nobody else holds could
    // otherwise be collected mid-flight. A dict: each task maps to the send
    // callable of its response.
    DeferredRef live_tasks;
    // Done callback: drops the task from live_tasks and ends the
    // application's response (application_done).
    DeferredRef forget_task;
};

// One unit of work for the loop thread. run() is called with the GIL held
// on the loop's thread and must leave no exception pending; a work item
// dropped without running (the loop has stopped) is destroyed without the
// GIL and must not touch Python.
class LoopWork {
public:
    virtual ~LoopWork() = default;
    virtual void run(const LoopContext& context) noexcept = 0;
};

class LoopQueue {
public:
    LoopQueue();
    ~LoopQueue();
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    // Any thread, no GIL needed.
    void post(std::unique_ptr<LoopWork> work);

    // On the loop thread, GIL held: registers the eventfd with the loop.
    // `self` is the owning handle the callback keeps alive.
    void attach(PyObject* loop, const std::shared_ptr<LoopQueue>& self);
    // On the loop thread after its loop stopped, GIL held: unregisters and
    // drops what is still queued.
    void detach(PyObject* loop) noexcept;

    // The queue of the loop that runs on this thread; null on other threads.
    static const std::shared_ptr<LoopQueue>& current() noexcept;
    // The loop it serves (borrowed), once attached; on the loop's thread.
    PyObject* loop() const noexcept { return context_.loop.get(); }
    // The tasks running on it (borrowed; see LoopContext), null once
    // detached. GIL held: the loop's thread changes it only with the GIL.
    PyObject* live_tasks() const noexcept { return context_.live_tasks.get(); }

    // Runs everything queued so far; the add_reader callback.
    void drain();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<LoopWork>> pending_;
    std::vector<std::unique_ptr<LoopWork>> running_;  // reused between drains
    bool closed_ = false;
    int event_fd_ = -1;
    LoopContext context_{};  // set by attach
};

// GIL held: the running event loop. On an engine loop's thread it is known
// without asking asyncio. Throws PythonError.
PyRef running_loop();

}  // namespace quelm_binding
