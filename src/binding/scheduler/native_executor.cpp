// NativeExecutor: owns a multi-threaded runtime (its threads "quelm-exec-N"
// live as long as the object) and calls Python callables as one
// asynchronous step on the calling thread, with the GIL released around
// the entry.
//
// Why a context of the calling thread: the step must run on the thread
// that called run() (the runtime's threads take no part in it), and Asio
// runs a handler only on a thread that runs its context. So each calling
// thread has contexts of its own (one per nesting level) that it runs until
// the step is done.
#include "binding/scheduler/native_executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <memory>
#include <vector>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/gil.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/task_scheduler.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;

using Executor = std::unique_ptr<quelm_runtime::Runtime>;

// Four times the processors this process may run on, or 16 when unknown.
std::size_t default_executor_threads() {
    const std::size_t processors = quelm_scheduler::available_processors();
    return processors == 0 ? 16 : 4 * processors;
}

PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        static const Signature sig("NativeExecutor", {"max_workers"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse_call(args, kwargs, a);
        std::size_t threads = default_executor_threads();
        if (a[0] && a[0] != Py_None) threads = to_uint<std::uint64_t>(a[0], "max_workers");
        if (threads == 0) {
            throw raise(PyExc_ValueError, "argument 'max_workers': a runtime needs at least one worker thread");
        }
        auto runtime = quelm_runtime::Runtime::start(threads, "quelm-exec-");
        if (!runtime) throw raise(PyExc_RuntimeError, "Failed to create the executor runtime: " + runtime.error());
        return make_boxed<Executor>(type, std::move(runtime).value()).release();
    });
}

// What the step hands back: the call's result, or the exception it raised.
struct Outcome {
    PyRef result;
    PyRef exception;
};

// Runs with the GIL taken inside the step.
void call_into(Outcome& outcome, PyObject* func, PyObject* args, PyObject* kwargs) {
    if (!PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "argument 'args': '%s' object cannot be converted to 'tuple'",
                     _PyType_Name(Py_TYPE(args)));
    } else if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "argument 'kwargs': '%s' object cannot be converted to 'dict'",
                     _PyType_Name(Py_TYPE(kwargs)));
    } else {
        outcome.result = PyRef::steal(PyObject_Call(func, args, kwargs));
    }
    if (!outcome.result) outcome.exception = PyRef::steal(PyErr_GetRaisedException());
}

// The calling thread's contexts, one per level of run() calls nested in
// one another (a callable that itself calls run()): a context must not be
// restarted or run again from inside its own run().
class CallingThreadContexts {
public:
    asio::io_context& enter() {
        if (depth_ == contexts_.size()) contexts_.push_back(std::make_unique<asio::io_context>(1));
        return *contexts_[depth_++];
    }
    void leave() noexcept { --depth_; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::size_t depth_ = 0;
};

thread_local CallingThreadContexts calling_thread_contexts;

// One level of nesting for the scope of a run() call.
class ContextLevel {
public:
    ContextLevel() : context_(calling_thread_contexts.enter()) {}
    ~ContextLevel() { calling_thread_contexts.leave(); }
    ContextLevel(const ContextLevel&) = delete;
    ContextLevel& operator=(const ContextLevel&) = delete;
    asio::io_context& context() noexcept { return context_; }

private:
    asio::io_context& context_;
};

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("run", {"func", "args", "kwargs"}, 2);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        // Held for the whole call, whatever the callable does with its own.
        PyRef func = PyRef::borrow(a[0]);
        PyRef call_args = PyRef::borrow(a[1]);
        PyRef call_kwargs = a[2] && a[2] != Py_None ? PyRef::borrow(a[2]) : PyRef();

        Outcome outcome;
        {
            GilRelease released;
            ContextLevel level;
            asio::io_context& context = level.context();
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    GilAcquire gil;
                    call_into(outcome, func.get(), call_args.get(), call_kwargs.get());
                    co_return;
                },
                asio::detached);
            context.restart();
            context.run();
        }
        if (outcome.exception) {
            PyErr_SetRaisedException(outcome.exception.release());
            throw PythonError{};
        }
        return outcome.result.release();
    });
}

PyMethodDef methods[] = {
    {"run", as_method(run), METH_FASTCALL | METH_KEYWORDS, "run($self, func, args, kwargs=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Dropping the object stops the runtime and joins its threads (they never
// take the GIL, so joining with it held is safe).
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(executor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Executor>)},
    {Py_tp_doc, const_cast<char*>("NativeExecutor(max_workers=None)\n--\n\n")},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "quelm._quelm_engine.NativeExecutor",
    sizeof(Boxed<Executor>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_native_executor_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
