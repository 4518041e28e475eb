// TaskScheduler: Python callables run on the native worker pool.
#include "binding/scheduler/task_scheduler.hpp"

#include <array>
#include <atomic>
#include <memory>

#include "binding/module_state.hpp"
#include "binding/scheduler/future_task.hpp"
#include "binding/scheduler/python_task.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/gil.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/toolkit/priority_text.hpp"
#include "scheduler/task_scheduler.hpp"

namespace quelm_binding {

namespace {

// The native pool, and the flag its pool futures look at before they run
// (set by _cancel_queued).
struct Scheduler {
    std::unique_ptr<quelm_scheduler::TaskScheduler> pool;
    std::shared_ptr<std::atomic<bool>> cancel_queued = std::make_shared<std::atomic<bool>>(false);
};

quelm_scheduler::TaskScheduler& scheduler_of(PyObject* self) noexcept { return *unbox<Scheduler>(self).pool; }

// Queues a task; after shutdown raises RuntimeError and drops the task
// here, with the GIL, so nothing it holds stays referenced.
void submit_or_raise(PyObject* self, quelm_scheduler::Task task) {
    if (!scheduler_of(self).submit(std::move(task))) {
        throw raise(PyExc_RuntimeError, "cannot schedule new tasks after shutdown");
    }
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        static const Signature sig("TaskScheduler", {"workers"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse_call(args, kwargs, a);
        quelm_scheduler::SchedulerConfig config;
        if (a[0] && a[0] != Py_None) config.num_workers = to_uint<std::uint64_t>(a[0], "workers");
        if (config.num_workers == 0) {
            throw raise(PyExc_ValueError, "argument 'workers': a scheduler needs at least one worker");
        }
        auto made = quelm_scheduler::TaskScheduler::create(config);
        if (!made) throw raise(PyExc_RuntimeError, made.error());
        return make_boxed<Scheduler>(type, Scheduler{std::move(made).value()}).release();
    });
}

PyObject* submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("submit", {"func", "args", "kwargs", "priority"}, 1);
        std::array<PyObject*, 4> a;
        sig.parse(args, nargs, kwnames, a);
        const std::uint8_t priority = a[3] ? priority_from_text(to_str(a[3], "priority")) : 1;
        PyRef call_args = a[1] && a[1] != Py_None ? PyRef::borrow(a[1]) : PyRef::check(PyTuple_New(0));
        PyRef call_kwargs = a[2] && a[2] != Py_None ? PyRef::borrow(a[2]) : PyRef();
        quelm_scheduler::Task task = quelm_scheduler::Task::create(
            PythonTask(PyRef::borrow(a[0]), std::move(call_args), std::move(call_kwargs)));
        task.priority = static_cast<quelm_scheduler::Priority>(priority);
        submit_or_raise(self, std::move(task));
        Py_RETURN_NONE;
    });
}

// PoolExecutor's submission: func(*args, **kwargs) settles `future`. Low
// priority: each worker takes its own share oldest first, as an executor's
// users expect of a queue. The arguments are checked by the caller.
PyObject* submit_future(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] {
        if (nargs != 4 || !PyTuple_Check(args[2]) || (args[3] != Py_None && !PyDict_Check(args[3]))) {
            throw raise(PyExc_TypeError, "_submit_future(future, func, args: tuple, kwargs: dict | None)");
        }
        PyRef kwargs = args[3] == Py_None ? PyRef() : PyRef::borrow(args[3]);
        quelm_scheduler::Task task = quelm_scheduler::Task::create(
            FutureTask(PyRef::borrow(args[0]), PyRef::borrow(args[1]), PyRef::borrow(args[2]), std::move(kwargs),
                       unbox<Scheduler>(self).cancel_queued));
        task.priority = quelm_scheduler::Priority::Low;
        submit_or_raise(self, std::move(task));
        Py_RETURN_NONE;
    });
}

// Pool futures not yet started cancel themselves when a worker takes them.
PyObject* cancel_queued(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        unbox<Scheduler>(self).cancel_queued->store(true, std::memory_order_release);
        Py_RETURN_NONE;
    });
}

// Blocks, without the GIL (the tasks still to run need it), until every
// worker has ended; only after shutdown, and not from one of the workers.
PyObject* wait_until_ended(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        bool ended = false;
        {
            GilRelease released;
            ended = scheduler_of(self).wait_until_ended();
        }
        if (!ended) throw raise(PyExc_RuntimeError, "a worker cannot wait for its own pool to end");
        Py_RETURN_NONE;
    });
}

PyObject* stats(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        const quelm_scheduler::SchedulerStats s = scheduler_of(self).stats();
        const SchedulerState& st = module_state().scheduler;
        const std::pair<PyObject*, std::uint64_t> items[] = {
            {st.str_tasks_submitted, s.tasks_submitted},       {st.str_tasks_completed, s.tasks_completed},
            {st.str_tasks_failed, s.tasks_failed},             {st.str_active_workers, s.active_workers},
            {st.str_queue_depth, s.queue_depth},               {st.str_queue_depth_high, s.queue_depth_high},
            {st.str_queue_depth_normal, s.queue_depth_normal}, {st.str_queue_depth_low, s.queue_depth_low},
        };
        PyRef dict = PyRef::check(_PyDict_NewPresized(std::size(items)));
        for (const auto& [key, value] : items) {
            PyRef number = PyRef::check(PyLong_FromUnsignedLongLong(value));
            check_status(PyDict_SetItem(dict.get(), key, number.get()));
        }
        return dict.release();
    });
}

PyObject* shutdown(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        scheduler_of(self).shutdown();
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"submit", as_method(submit), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, func, args=None, kwargs=None, priority=\"normal\")\n--\n\n"},
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"shutdown", shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"_submit_future", as_method(submit_future), METH_FASTCALL,
     "_submit_future($self, future, func, args, kwargs, /)\n--\n\n"},
    {"_cancel_queued", cancel_queued, METH_NOARGS, "_cancel_queued($self)\n--\n\n"},
    {"_wait_until_ended", wait_until_ended, METH_NOARGS, "_wait_until_ended($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Dropping the object drops the native scheduler, which shuts the pool
// down: what is queued still runs (the tasks own their references), then
// the workers end. Nothing here waits for them.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Scheduler>)},
    {Py_tp_doc, const_cast<char*>("TaskScheduler(workers=None)\n--\n\n")},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "quelm._quelm_engine.TaskScheduler",
    sizeof(Boxed<Scheduler>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_task_scheduler_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
