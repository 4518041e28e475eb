/*
 * Gives Python the MetricsCollector type: a boxed MetricsBuffer, plus read and add access to four
 * process-wide atomic counters. push turns its four arguments into a Span and hands it to the
 * buffer. tail and drain first take a vector of spans out of the buffer, then build a list of
 * dicts from it, keyed by strings cached in the module state. Counter getters and incrementers are
 * templates with one instance per counter, so each Python attribute or method is tied to one
 * global atomic at compile time, and every collector shows the same counter values.
 */
#include "binding/services/metrics_collector.hpp"

#include <array>
#include <vector>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/module_state.hpp"

namespace quelm_binding {

namespace {

using quelm_metrics::MetricsBuffer;
using quelm_metrics::Span;

// Relies on self being an instance of this heap type, whose object layout is Boxed<MetricsBuffer>.
MetricsBuffer& buffer_of(PyObject* self) noexcept { return unbox<MetricsBuffer>(self); }

// Passes the length explicitly, so the whole std::string is decoded as UTF-8 and not cut at an
// embedded NUL; a failed decode returns null.
PyObject* unicode(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Takes ownership of a new reference, even a null one: PyRef::check turns a failed constructor
// into the raised error before the dict is touched, and because PyDict_SetItem does not steal,
// `owned` drops the extra reference afterwards.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    PyRef owned = PyRef::check(value);
    check_status(PyDict_SetItem(dict, key, owned.get()));
}

// Built after the buffer lock is released: the lock never covers Python
// allocations or a wait for the GIL.
PyObject* spans_to_list(const std::vector<Span>& spans) {
    // The key strings come from the module state, so no key is allocated again for each span.
    const MetricsState& st = module_state().metrics;
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& span = spans[i];
        PyRef dict = PyRef::check(PyDict_New());
        set_item(dict.get(), st.str_method, unicode(span.method));
        set_item(dict.get(), st.str_path, unicode(span.path));
        set_item(dict.get(), st.str_status, PyLong_FromUnsignedLong(span.status));
        set_item(dict.get(), st.str_latency_ns, PyLong_FromUnsignedLongLong(span.latency_ns));
        // Derived from the same nanosecond count, e.g. 45123 ns / 1e6 = 0.045123 ms.
        set_item(dict.get(), st.str_latency_ms, PyFloat_FromDouble(static_cast<double>(span.latency_ns) / 1000000.0));
        // PyList_SET_ITEM steals the reference and fills a slot that PyList_New left empty;
        // release() passes ownership to the list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

PyObject* collector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        // The constructor takes no arguments; each collector starts with a fresh, empty buffer.
        expect_no_arguments("MetricsCollector", args, kwargs);
        return make_boxed<MetricsBuffer>(type).release();
    });
}

PyObject* collector_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // The trailing 4 makes all four parameters required, whether given by position or by
        // keyword.
        static const Signature sig("push", {"method", "path", "status", "latency_ns"}, 4);
        std::array<PyObject*, 4> a;
        sig.parse(args, nargs, kwnames, a);
        // Status is converted as std::uint16_t and latency as std::uint64_t; a failed conversion
        // raises before anything reaches the buffer.
        Span span{to_string(a[0], "method"), to_string(a[1], "path"), to_uint<std::uint16_t>(a[2], "status"),
                  to_uint<std::uint64_t>(a[3], "latency_ns")};
        buffer_of(self).push(std::move(span));
        Py_RETURN_NONE;
    });
}

PyObject* collector_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("tail", {"n"}, 0);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        // An omitted n means 100; the 64-bit value is narrowed to std::size_t before the buffer
        // sees it.
        std::uint64_t n = a[0] ? to_uint<std::uint64_t>(a[0], "n") : 100;
        return spans_to_list(buffer_of(self).tail(static_cast<std::size_t>(n)));
    });
}

PyObject* collector_drain(PyObject* self, PyObject*) noexcept {
    // Unlike tail, the buffer's drain removes the spans it returns.
    return guarded([&] { return spans_to_list(buffer_of(self).drain()); });
}

PyObject* get_buffered(PyObject* self, void*) noexcept {
    return guarded([&] { return PyLong_FromSize_t(buffer_of(self).buffered()); });
}

// Reports the library-wide constant, so the value is the same for every collector and ignores
// self.
PyObject* get_capacity(PyObject*, void*) noexcept { return PyLong_FromSize_t(quelm_metrics::metrics_capacity); }

template <std::atomic<std::uint64_t>& Counter>
PyObject* get_counter(PyObject*, void*) noexcept {
    // A relaxed load is enough here: the value is only reported and orders no other memory.
    return PyLong_FromUnsignedLongLong(Counter.load(std::memory_order_relaxed));
}

// Name gives the Signature its method name for argument errors; the static Signature is per
// instantiation, so each counter keeps its own.
template <std::atomic<std::uint64_t>& Counter, const char* Name>
PyObject* increment_counter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig(Name, {"amt"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        // add_saturating adds the converted amount to the shared counter that this instantiation
        // is bound to.
        quelm_metrics::add_saturating(Counter, to_uint<std::uint64_t>(a[0], "amt"));
        Py_RETURN_NONE;
    });
}

PyDoc_STRVAR(class_doc,
             "MetricsCollector()\n--\n\n"
             "Native nanosecond-resolution metrics collector exposed to Python.\n"
             "\n"
             "Example::\n"
             "\n"
             "    from quelm._quelm_engine import MetricsCollector\n"
             "\n"
             "    mc = MetricsCollector()\n"
             "    mc.push(\"GET\", \"/api/users\", 200, 45123)\n"
             "    spans = mc.drain()\n"
             "    # [{'method': 'GET', 'path': '/api/users', 'status': 200, 'latency_ns': 45123, ...}]\n");

PyDoc_STRVAR(push_doc,
             "push($self, method, path, status, latency_ns)\n--\n\n"
             "Push a span into the ring buffer.\n"
             "\n"
             "Args:\n"
             "    method: HTTP method string.\n"
             "    path: Request path.\n"
             "    status: HTTP status code.\n"
             "    latency_ns: Round-trip latency in nanoseconds.\n");

PyDoc_STRVAR(tail_doc, "tail($self, n=100)\n--\n\nPeek at the last *n* spans without draining the buffer.");

PyDoc_STRVAR(drain_doc,
             "drain($self)\n--\n\n"
             "Drain all spans from the ring buffer, returning them as a list of dicts.\n"
             "\n"
             "After this call the buffer is empty.");

using quelm_metrics::QUELM_DATABASE_WAIT_TIME_NS;
using quelm_metrics::QUELM_EVENT_LOOP_LAG_NS;
using quelm_metrics::QUELM_SCHEDULING_LATENCY_NS;
using quelm_metrics::QUELM_SERIALIZATION_TIME_NS;

// These are named arrays with linkage because a string literal cannot be a template argument.
constexpr char lag_name[] = "increment_event_loop_lag";
constexpr char wait_name[] = "increment_database_wait_time";
constexpr char scheduling_name[] = "increment_scheduling_latency";
constexpr char serialization_name[] = "increment_serialization_time";

// The all-null entry ends the table, as CPython requires.
PyMethodDef methods[] = {
    {"push", as_method(collector_push), METH_FASTCALL | METH_KEYWORDS, push_doc},
    {"tail", as_method(collector_tail), METH_FASTCALL | METH_KEYWORDS, tail_doc},
    {"drain", collector_drain, METH_NOARGS, drain_doc},
    {"increment_event_loop_lag", as_method(increment_counter<QUELM_EVENT_LOOP_LAG_NS, lag_name>),
     METH_FASTCALL | METH_KEYWORDS, "increment_event_loop_lag($self, amt)\n--\n\n"},
    {"increment_database_wait_time", as_method(increment_counter<QUELM_DATABASE_WAIT_TIME_NS, wait_name>),
     METH_FASTCALL | METH_KEYWORDS, "increment_database_wait_time($self, amt)\n--\n\n"},
    {"increment_scheduling_latency", as_method(increment_counter<QUELM_SCHEDULING_LATENCY_NS, scheduling_name>),
     METH_FASTCALL | METH_KEYWORDS, "increment_scheduling_latency($self, amt)\n--\n\n"},
    {"increment_serialization_time", as_method(increment_counter<QUELM_SERIALIZATION_TIME_NS, serialization_name>),
     METH_FASTCALL | METH_KEYWORDS, "increment_serialization_time($self, amt)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The four counter attributes have no setter, so from Python they change only through the
// increment methods.
PyGetSetDef getset[] = {
    {"buffered", get_buffered, nullptr, "Number of spans currently buffered.", nullptr},
    {"capacity", get_capacity, nullptr, "Maximum ring buffer capacity.", nullptr},
    {"event_loop_lag_ns", get_counter<QUELM_EVENT_LOOP_LAG_NS>, nullptr, nullptr, nullptr},
    {"database_wait_time_ns", get_counter<QUELM_DATABASE_WAIT_TIME_NS>, nullptr, nullptr, nullptr},
    {"scheduling_latency_ns", get_counter<QUELM_SCHEDULING_LATENCY_NS>, nullptr, nullptr, nullptr},
    {"serialization_time_ns", get_counter<QUELM_SERIALIZATION_TIME_NS>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(collector_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<MetricsBuffer>)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The basic size covers the whole Boxed wrapper, so the buffer lives inside the object;
// IMMUTABLETYPE stops Python code from setting class attributes.
PyType_Spec spec = {
    "quelm._quelm_engine.MetricsCollector",
    sizeof(Boxed<MetricsBuffer>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_metrics_collector_type(PyObject* module) { return create_heap_type(module, &spec); }

// Uses the type object cached in the module state rather than the spec, so the result is an
// ordinary MetricsCollector built by make_boxed from `buffer`.
PyRef wrap_metrics_buffer(const MetricsBuffer& buffer) {
    return make_boxed<MetricsBuffer>(module_state().metrics.type, buffer);
}

}  // namespace quelm_binding
