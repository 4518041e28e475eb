#include "binding/asgi/route_extraction.hpp"

#include <algorithm>
#include <array>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

constexpr std::array<const char*, 7> mount_methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};

// The attribute, or an empty reference when the object has none.
PyRef optional_attr(PyObject* obj, const char* name) {
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttrString(obj, name, &value));
    return PyRef::steal(value);
}

std::string path_of(PyObject* route) {
    PyRef path = PyRef::check(PyObject_GetAttrString(route, "path"));
    return to_string(path.get(), "path");
}

// Unicode upper-casing, as str.upper() does it.
std::string upper(PyObject* method) {
    to_str(method, "methods");
    PyRef upper = PyRef::check(PyObject_CallMethodNoArgs(method, module_state().asgi.str_upper));
    return to_string(upper.get(), "methods");
}

void add_route_methods(PyObject* route, std::vector<RouteInfo>& out) {
    std::string path = path_of(route);
    PyRef methods = PyRef::check(PyObject_GetAttrString(route, "methods"));
    if (methods.get() == Py_None) return;
    if (!PyAnySet_Check(methods.get())) {
        raise_argument_type_error("methods", "'" + std::string(type_name(methods.get())) +
                                                 "' object cannot be converted to 'set'");
    }
    PyRef iter = PyRef::check(PyObject_GetIter(methods.get()));
    while (PyRef method = PyRef::steal(PyIter_Next(iter.get()))) {
        out.push_back({upper(method.get()), path});
    }
    if (PyErr_Occurred()) throw PythonError{};
}

}  // namespace

std::vector<RouteInfo> extract_routes(PyObject* app) {
    PyRef routes;
    if (PyRef fastapi = optional_attr(app, "fastapi")) {
        routes = PyRef::check(PyObject_GetAttrString(fastapi.get(), "routes"));
    } else {
        routes = optional_attr(app, "routes");
    }
    std::vector<RouteInfo> out;
    if (!routes) return out;

    PyRef routing = PyRef::check(PyImport_ImportModule("starlette.routing"));
    PyRef route_cls = PyRef::check(PyObject_GetAttrString(routing.get(), "Route"));
    PyRef websocket_cls = PyRef::check(PyObject_GetAttrString(routing.get(), "WebSocketRoute"));
    PyRef mount_cls = PyRef::check(PyObject_GetAttrString(routing.get(), "Mount"));

    PyRef iter = PyRef::check(PyObject_GetIter(routes.get()));
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
        auto is = [&](const PyRef& cls) {
            int r = PyObject_IsInstance(item.get(), cls.get());
            check_status(r);
            return r == 1;
        };
        if (is(route_cls)) {
            add_route_methods(item.get(), out);
        } else if (is(websocket_cls)) {
            out.push_back({"GET", path_of(item.get())});
        } else if (is(mount_cls)) {
            std::string path = path_of(item.get());
            std::string base = path;
            while (!base.empty() && base.back() == '/') base.pop_back();
            // The mounted application routes inside its subtree itself.
            for (const char* method : mount_methods) {
                out.push_back({method, path});
                out.push_back({method, base + "/{path:path}"});
            }
        }
    }
    if (PyErr_Occurred()) throw PythonError{};
    return out;
}

}  // namespace quelm_binding
