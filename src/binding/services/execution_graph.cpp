// PyExecutionGraph: builds an ExecutionGraph from Python and runs it.
#include "binding/services/execution_graph.hpp"

#include <array>
#include <string>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "graph/execution_graph.hpp"

namespace quelm_binding {

namespace {

using quelm_graph::ExecutionGraph;

// Every method below reaches the graph boxed inside its PyExecutionGraph instance through this.
ExecutionGraph& graph_of(PyObject* self) noexcept { return unbox<ExecutionGraph>(self); }

// The error for a non-dict names the parameter and the passed type, as in "'list' object cannot be
// converted to 'dict'".
quelm_graph::Headers to_headers(PyObject* obj, const char* name) {
    if (!PyDict_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be converted to 'dict'");
    }
    quelm_graph::Headers headers;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) headers[to_string(key, name)] = to_string(value, name);
    return headers;
}

// Any constructor argument is refused; the box holds a default-constructed graph.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        expect_no_arguments("PyExecutionGraph", args, kwargs);
        return make_boxed<ExecutionGraph>(type).release();
    });
}

// The four node kinds whose fields are all text share one shape: id, name
// and one more text field.
template <class Node, const char* Function, const char* Field>
PyObject* add_text_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Function and Field are const char* template arguments, so they must name objects with
        // linkage (the arrays below); each instantiation, one per node kind, builds its own
        // Signature once.
        static const Signature sig(Function, {"id", "name", Field}, 3);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        // Converting the id into a local first fixes the order of errors (id, then name, then the
        // third field), which the unsequenced arguments of add_node would not.
        std::string id = to_string(a[0], "id");
        graph_of(self).add_node(std::move(id), Node{to_string(a[1], "name"), to_string(a[2], Field)});
        Py_RETURN_NONE;
    });
}

PyObject* add_middleware_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("add_middleware_node", {"id", "name", "headers"}, 3);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        // As in add_text_node, the id and then the name are converted before the headers, so their
        // errors come first.
        std::string id = to_string(a[0], "id");
        std::string name = to_string(a[1], "name");
        graph_of(self).add_node(std::move(id), quelm_graph::Middleware{std::move(name), to_headers(a[2], "headers")});
        Py_RETURN_NONE;
    });
}

// A fallback node carries only its name beside the id.
PyObject* add_python_fallback_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("add_python_fallback_node", {"id", "name"}, 2);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        std::string id = to_string(a[0], "id");
        graph_of(self).add_node(std::move(id), quelm_graph::PythonFallback{to_string(a[1], "name")});
        Py_RETURN_NONE;
    });
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // "from" is a Python keyword, so the text signature names the first
        // parameter "from_"; both spellings are taken by keyword.
        static const Signature sig("add_edge", {"from_", "to", "from"}, 0);
        // Checked before parse because the signature lists three parameters: add_edge("a", "b",
        // "c") would otherwise put "c" into "from", but here it gets "takes 2 positional arguments
        // but 3 were given".
        if (nargs > 2) {
            throw raise(PyExc_TypeError, "add_edge() takes 2 positional arguments but " + std::to_string(nargs) +
                                             " were given");
        }
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        // from_ and from given together are refused.
        if (a[0] && a[2]) throw raise(PyExc_TypeError, "add_edge() got multiple values for argument 'from_'");
        PyObject* source = a[0] ? a[0] : a[2];
        if (!source) throw raise(PyExc_TypeError, "add_edge() missing required argument 'from_'");
        if (!a[1]) throw raise(PyExc_TypeError, "add_edge() missing required argument 'to'");
        // A conversion error names whichever spelling the caller used.
        std::string from = to_string(source, a[0] ? "from_" : "from");
        graph_of(self).add_edge(std::move(from), to_string(a[1], "to"));
        Py_RETURN_NONE;
    });
}

PyObject* add_root(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("add_root", {"id"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        graph_of(self).add_root(to_string(a[0], "id"));
        Py_RETURN_NONE;
    });
}

PyObject* execute(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        auto result = graph_of(self).execute();
        // A failed run becomes a RuntimeError carrying the graph's message.
        if (!result) throw raise(PyExc_RuntimeError, result.error().message());
        const std::string& text = result.value();
        // The text is decoded as UTF-8, so bytes that are not valid UTF-8 raise
        // UnicodeDecodeError.
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// These arrays are both the template arguments of add_text_node and the names its errors report.
constexpr char query_fn[] = "add_query_node";
constexpr char format_fn[] = "add_format_node";
constexpr char dependency_fn[] = "add_dependency_node";
constexpr char sql_field[] = "sql";
constexpr char format_field[] = "format_type";
constexpr char resolver_field[] = "resolver_type";

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

// add_edge's text signature shows only from_, though the keyword from is taken too.
PyMethodDef methods[] = {
    {"add_query_node", as_method(add_text_node<quelm_graph::Query, query_fn, sql_field>), fastcall,
     "add_query_node($self, id, name, sql)\n--\n\n"},
    {"add_format_node", as_method(add_text_node<quelm_graph::Format, format_fn, format_field>), fastcall,
     "add_format_node($self, id, name, format_type)\n--\n\n"},
    {"add_dependency_node", as_method(add_text_node<quelm_graph::Dependency, dependency_fn, resolver_field>),
     fastcall, "add_dependency_node($self, id, name, resolver_type)\n--\n\n"},
    {"add_middleware_node", as_method(add_middleware_node), fastcall,
     "add_middleware_node($self, id, name, headers)\n--\n\n"},
    {"add_python_fallback_node", as_method(add_python_fallback_node), fastcall,
     "add_python_fallback_node($self, id, name)\n--\n\n"},
    {"add_edge", as_method(add_edge), fastcall, "add_edge($self, from_, to)\n--\n\n"},
    {"add_root", as_method(add_root), fastcall, "add_root($self, id)\n--\n\n"},
    {"execute", execute, METH_NOARGS, "execute($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The type has no getters; dealloc destroys the boxed graph with the object.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<ExecutionGraph>)},
    {Py_tp_doc, const_cast<char*>("PyExecutionGraph()\n--\n\n")},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and Py_TPFLAGS_IMMUTABLETYPE
// prevents setting attributes on the type.
PyType_Spec spec = {
    "quelm._quelm_engine.PyExecutionGraph",
    sizeof(Boxed<ExecutionGraph>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Each call makes a new heap type tied to the given module.
PyTypeObject* create_execution_graph_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
