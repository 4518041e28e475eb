#include "binding/asgi/route_extraction.hpp"

#include <array>
#include <cstddef>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

constexpr std::array<const char*, 7> mount_methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};
// Routers included in routers, deeper than this, are left to the application.
constexpr std::size_t max_router_depth = 32;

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

// Starlette's route classes; empty when Starlette is not there, and then no
// entry is known.
struct RouteClasses {
    PyRef route, websocket, mount;

    static RouteClasses load() {
        RouteClasses classes;
        PyRef routing = PyRef::steal(PyImport_ImportModule("starlette.routing"));
        if (!routing) {
            PyErr_Clear();
            return classes;
        }
        classes.route = PyRef::check(PyObject_GetAttrString(routing.get(), "Route"));
        classes.websocket = PyRef::check(PyObject_GetAttrString(routing.get(), "WebSocketRoute"));
        classes.mount = PyRef::check(PyObject_GetAttrString(routing.get(), "Mount"));
        return classes;
    }
};

bool is_instance(PyObject* item, const PyRef& cls) {
    if (!cls) return false;
    const int r = PyObject_IsInstance(item, cls.get());
    check_status(r);
    return r == 1;
}

// True when `router` keeps routes outside its `routes` list (FastAPI's
// low-priority routes), which are then not known here.
bool has_hidden_routes(PyObject* router) {
    PyRef hidden = optional_attr(router, "_low_priority_routes");
    if (!hidden || hidden.get() == Py_None) return false;
    const Py_ssize_t size = PyObject_Length(hidden.get());
    if (size < 0) {
        PyErr_Clear();
        return true;
    }
    return size > 0;
}

class Reader {
public:
    ExtractedRoutes result;

    void read_routes(PyObject* routes, const std::string& prefix, std::size_t depth) {
        PyRef iter = PyRef::check(PyObject_GetIter(routes));
        while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) read_entry(item.get(), prefix, depth);
        if (PyErr_Occurred()) throw PythonError{};
    }

private:
    RouteClasses classes_ = RouteClasses::load();

    void read_entry(PyObject* item, const std::string& prefix, std::size_t depth) {
        if (is_instance(item, classes_.route)) {
            add_route_methods(item, prefix);
        } else if (is_instance(item, classes_.websocket)) {
            result.routes.push_back({"GET", prefix + path_of(item)});
        } else if (is_instance(item, classes_.mount)) {
            std::string path = prefix + path_of(item);
            std::string base = path;
            while (!base.empty() && base.back() == '/') base.pop_back();
            // The mounted application routes inside its subtree itself.
            for (const char* method : mount_methods) {
                result.routes.push_back({method, path});
                result.routes.push_back({method, base + "/{path:path}"});
            }
        } else if (!read_included_router(item, prefix, depth)) {
            // A host route, a route class or a router not known here.
            result.complete = false;
        }
    }

    void add_route_methods(PyObject* route, const std::string& prefix) {
        std::string path = prefix + path_of(route);
        PyRef methods = PyRef::check(PyObject_GetAttrString(route, "methods"));
        if (methods.get() == Py_None) {
            // An endpoint that takes every method, extension methods too.
            result.complete = false;
            return;
        }
        if (!PyAnySet_Check(methods.get())) {
            raise_argument_type_error("methods", "'" + std::string(type_name(methods.get())) +
                                                     "' object cannot be converted to 'set'");
        }
        PyRef iter = PyRef::check(PyObject_GetIter(methods.get()));
        while (PyRef method = PyRef::steal(PyIter_Next(iter.get()))) {
            result.routes.push_back({upper(method.get()), path});
        }
        if (PyErr_Occurred()) throw PythonError{};
    }

    // A router included in another (FastAPI's include_router): its own
    // routes, under the prefix of the inclusion. False when `item` is not
    // one, or not one whose paths can be known exactly.
    bool read_included_router(PyObject* item, const std::string& prefix, std::size_t depth) {
        PyRef router = optional_attr(item, "original_router");
        PyRef context = router ? optional_attr(item, "include_context") : PyRef{};
        PyRef added = context ? optional_attr(context.get(), "prefix") : PyRef{};
        PyRef routes = added && PyUnicode_Check(added.get()) ? optional_attr(router.get(), "routes") : PyRef{};
        if (!routes || depth >= max_router_depth || has_hidden_routes(router.get())) return false;
        read_routes(routes.get(), prefix + to_string(added.get(), "prefix"), depth + 1);
        return true;
    }
};

}  // namespace

ExtractedRoutes extract_routes(PyObject* app) {
    PyRef routes;
    PyRef router;
    if (PyRef fastapi = optional_attr(app, "fastapi")) {
        routes = PyRef::check(PyObject_GetAttrString(fastapi.get(), "routes"));
        router = optional_attr(fastapi.get(), "router");
    } else {
        routes = optional_attr(app, "routes");
        router = optional_attr(app, "router");
    }
    // An application that shows no routes (a bare ASGI callable, one wrapped
    // in middleware) serves paths that cannot be known here.
    if (!routes || (router && has_hidden_routes(router.get()))) return ExtractedRoutes{{}, false};
    Reader reader;
    reader.read_routes(routes.get(), "", 0);
    return std::move(reader.result);
}

}  // namespace quelm_binding
