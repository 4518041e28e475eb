#include "binding/asgi/loop_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "binding/asgi/callables.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/wake_batch.hpp"

namespace quelm_binding {

namespace {

struct Binding {
    std::shared_ptr<LoopQueue> queue;
};

constexpr const char* capsule_name = "quelm.loop_queue";

void destroy_capsule(PyObject* capsule) noexcept {
    delete static_cast<Binding*>(PyCapsule_GetPointer(capsule, capsule_name));
}

PyObject* on_readable(PyObject* capsule, PyObject*) noexcept {
    return guarded([&] {
        auto* binding = static_cast<Binding*>(PyCapsule_GetPointer(capsule, capsule_name));
        if (!binding) throw PythonError{};
        binding->queue->drain();
        Py_RETURN_NONE;
    });
}

PyMethodDef on_readable_def = {"_quelm_drain", on_readable, METH_NOARGS, nullptr};

// Done callback of a task that did not finish at once; `live` is the dict
// that kept it referenced, with its send callable.
PyObject* forget_task(PyObject* live, PyObject* task) noexcept {
    PyObject* send = nullptr;
    if (PyDict_Pop(live, task, &send) < 0) PyErr_Clear();
    PyRef owned = PyRef::steal(send);
    application_done(task, owned.get());
    Py_RETURN_NONE;
}

PyMethodDef forget_task_def = {"_quelm_forget_task", forget_task, METH_O, nullptr};

}  // namespace

LoopQueue::LoopQueue() : event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    pending_.reserve(64);
    running_.reserve(64);
}

LoopQueue::~LoopQueue() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void LoopQueue::post(std::unique_ptr<LoopWork> work) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;  // `work` is dropped here, outside the loop
        wake = pending_.empty();
        pending_.push_back(std::move(work));
    }
    if (wake) {
        std::uint64_t one = 1;
        // EAGAIN means the counter is already non-zero: the loop is woken.
        [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof(one));
    }
}

namespace {

thread_local std::shared_ptr<LoopQueue> this_thread_queue;

}  // namespace

const std::shared_ptr<LoopQueue>& LoopQueue::current() noexcept { return this_thread_queue; }

void LoopQueue::attach(PyObject* loop, const std::shared_ptr<LoopQueue>& self) {
    PyRef live = PyRef::check(PyDict_New());
    PyRef forget = PyRef::check(PyCFunction_New(&forget_task_def, live.get()));
    PyRef capsule = PyRef::check(PyCapsule_New(new Binding{self}, capsule_name, destroy_capsule));
    PyRef callback = PyRef::check(PyCFunction_New(&on_readable_def, capsule.get()));
    PyRef fd = PyRef::check(PyLong_FromLong(event_fd_));
    PyRef done = PyRef::check(PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), callback.get()));
    context_ = LoopContext{DeferredRef(PyRef::borrow(loop)), DeferredRef(std::move(live)),
                           DeferredRef(std::move(forget))};
    this_thread_queue = self;
}

void LoopQueue::detach(PyObject* loop) noexcept {
    this_thread_queue.reset();
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Still-queued requests are dropped: their handlers see no response
    // start and answer 500.
    std::vector<std::unique_ptr<LoopWork>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }
    dropped.clear();
    PyRef removed = PyRef::steal(PyObject_CallMethod(loop, "remove_reader", "i", event_fd_));
    if (!removed) PyErr_Clear();
    // The callback held the queue alive through the loop; break that link.
    // Moved out first, as Py_CLEAR would: code run by the releases finds
    // them gone.
    LoopContext released = std::move(context_);
}

PyRef running_loop() {
    const std::shared_ptr<LoopQueue>& here = LoopQueue::current();
    if (here && here->loop()) return PyRef::borrow(here->loop());
    return PyRef::check(PyObject_CallMethod(asyncio_module(), "get_running_loop", nullptr));
}

void LoopQueue::drain() {
    // The loop thread already holds the GIL: a good moment to drop the
    // references that native threads gave up without it.
    drain_deferred_releases();
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof(count));
    {
        std::lock_guard lock(mutex_);
        running_.swap(pending_);
    }
    // Responses started here wake their connections together, when every
    // record has run.
    quelm_channel::WakeBatch wakes;
    for (auto& work : running_) {
        work->run(context_);
        // Errors belong to each work item; never leave one pending here.
        if (PyErr_Occurred()) PyErr_Clear();
        work.reset();
    }
    running_.clear();
}

}  // namespace quelm_binding
