// TaskScheduler: Python callables run on the native worker pool.
#include "binding/services/task_scheduler.hpp"

#include <array>
#include <memory>

#include "binding/module_state.hpp"
#include "binding/scheduler/python_task.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/toolkit/priority_text.hpp"
#include "scheduler/task_scheduler.hpp"

namespace quelm_binding {

namespace {

using Scheduler = std::unique_ptr<quelm_scheduler::TaskScheduler>;

// Dereferences the boxed unique_ptr with no null check; each instance gets its pointer from
// create() in scheduler_new.
quelm_scheduler::TaskScheduler& scheduler_of(PyObject* self) noexcept { return *unbox<Scheduler>(self); }

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        // The constructor takes one optional parameter, workers, by position or keyword, from
        // tp_new's tuple and dict.
        static const Signature sig("TaskScheduler", {"workers"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse_call(args, kwargs, a);
        quelm_scheduler::SchedulerConfig config;
        // None or omission keeps the config default; any other value must be a non-negative
        // integer fitting 64 bits, else to_uint raises TypeError or OverflowError.
        if (a[0] && a[0] != Py_None) config.num_workers = to_uint<std::uint64_t>(a[0], "workers");
        // Checked after the default is applied, so workers=0 raises ValueError here before any
        // pool is created.
        if (config.num_workers == 0) {
            throw raise(PyExc_ValueError, "argument 'workers': a scheduler needs at least one worker");
        }
        auto made = quelm_scheduler::TaskScheduler::create(config);
        // create() reports failure as an error value rather than an exception; its text becomes
        // the RuntimeError message.
        if (!made) throw raise(PyExc_RuntimeError, made.error());
        return make_boxed<Scheduler>(type, std::move(made).value()).release();
    });
}

PyObject* submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Only func is required; args, kwargs and priority may each come by position or keyword.
        static const Signature sig("submit", {"func", "args", "kwargs", "priority"}, 1);
        std::array<PyObject*, 4> a;
        sig.parse(args, nargs, kwnames, a);
        // Omitted priority means 1, normal in priority_from_text's table; priority=None is not
        // treated as omitted, since to_str refuses it with TypeError.
        const std::uint8_t priority = a[3] ? priority_from_text(to_str(a[3], "priority")) : 1;
        // None or omitted args becomes an empty tuple; a given value is passed on as is, with no
        // tuple check.
        PyRef call_args = a[1] && a[1] != Py_None ? PyRef::borrow(a[1]) : PyRef::check(PyTuple_New(0));
        // kwargs stays null when absent; a given object gets its own reference for the task.
        PyObject* call_kwargs = a[2] && a[2] != Py_None ? Py_NewRef(a[2]) : nullptr;
        // PythonTask receives three owned references: func, the positional arguments and kwargs or
        // null.
        quelm_scheduler::Task task =
            quelm_scheduler::Task::create(PythonTask(Py_NewRef(a[0]), call_args.release(), call_kwargs));
        // The 0..3 level from priority_from_text, or the default 1, is cast straight to the
        // scheduler's Priority.
        task.priority = static_cast<quelm_scheduler::Priority>(priority);
        scheduler_of(self).submit(std::move(task));
        Py_RETURN_NONE;
    });
}

// Snapshots the native counters into a new dict keyed by the interned strings of the module's
// scheduler state.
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
        // Presized for the eight pairs; a failed int allocation or insertion throws, and the PyRef
        // drops the partial dict.
        PyRef dict = PyRef::check(_PyDict_NewPresized(std::size(items)));
        for (const auto& [key, value] : items) {
            PyRef number = PyRef::check(PyLong_FromUnsignedLongLong(value));
            check_status(PyDict_SetItem(dict.get(), key, number.get()));
        }
        return dict.release();
    });
}

// Calls the native shutdown directly, with the GIL still held for its whole duration.
PyObject* shutdown(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        scheduler_of(self).shutdown();
        Py_RETURN_NONE;
    });
}

// submit uses the fastcall keyword convention, hence the as_method cast; the docstrings carry only
// text signatures.
PyMethodDef methods[] = {
    {"submit", as_method(submit), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, func, args=None, kwargs=None, priority=\"normal\")\n--\n\n"},
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"shutdown", shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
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

// Fixed-size immutable instances with no Py_TPFLAGS_HAVE_GC, so the cyclic collector does not
// traverse them.
PyType_Spec spec = {
    "quelm._quelm_engine.TaskScheduler",
    sizeof(Boxed<Scheduler>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Builds the heap type bound to the module and returns the new reference to the caller.
PyTypeObject* create_task_scheduler_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
