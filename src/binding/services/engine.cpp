#include "binding/services/engine.hpp"

#include <array>

#include "binding/toolkit/args.hpp"
#include "binding/services/engine_run.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/services/logging.hpp"
#include "binding/services/metrics_collector.hpp"
#include "binding/module_state.hpp"
#include "core/tls_context.hpp"
#include "log/log.hpp"

namespace quelm_binding {

quelm_base::Result<quelm_http::Method, std::string> parse_method(PyObject* name) {
    std::string_view passed = to_str(name, "method");
    PyRef upper = PyRef::check(PyObject_CallMethodNoArgs(name, module_state().engine.str_upper));
    if (auto method = quelm_http::method_from_name(to_str(upper.get(), "method"))) return *method;
    return quelm_base::Err{"Unsupported HTTP method: " + std::string(passed)};
}

quelm_base::Result<quelm_http::Method, std::string> parse_method(std::string_view upper_name) {
    if (auto method = quelm_http::method_from_name(upper_name)) return *method;
    return quelm_base::Err{"Unsupported HTTP method: " + std::string(upper_name)};
}

namespace {

// The longest times a setting in seconds may be given.
constexpr double seconds_per_day = 86400.0;
constexpr double seconds_per_year = seconds_per_day * 365;

// What a setting in seconds may be; `wording` ends its ValueError.
struct SecondsRange {
    bool zero_allowed;
    double max;
    const char* wording;
};

std::chrono::milliseconds seconds_in_range(double seconds, const char* name, const SecondsRange& range) {
    const bool above_floor = range.zero_allowed ? seconds >= 0.0 : seconds > 0.0;  // false for NaN
    if (!above_floor || seconds > range.max) {
        throw raise(PyExc_ValueError, std::string("argument '") + name + "': " + range.wording);
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

Engine& engine_of(PyObject* self) noexcept { return unbox<Engine>(self); }

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        expect_no_arguments("QuelmEngine", args, kwargs);
        return make_boxed<Engine>(type).release();
    });
}

PyObject* engine_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig("add_route", {"method", "path"}, 2);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        to_str(a[0], "method");
        std::string_view path = to_str(a[1], "path");
        Engine& engine = engine_of(self);
        if (engine.borrowed.load()) throw raise(PyExc_RuntimeError, "Already mutably borrowed");
        if (engine.running.load()) throw raise(PyExc_RuntimeError, "Cannot add routes while server is running");
        if (!engine.router) throw raise(PyExc_RuntimeError, "Router already consumed");
        auto method = parse_method(a[0]);
        if (!method) throw raise(PyExc_ValueError, method.error());
        // The id is spent even when the tree refuses the route.
        auto added = engine.router->add_route(method.value(), path, engine.take_handler_id());
        if (!added) throw raise(PyExc_ValueError, added.error());
        Py_RETURN_NONE;
    });
}

// run() holds the engine while it serves; other threads are refused.
Engine& unborrowed(PyObject* self) {
    Engine& engine = engine_of(self);
    if (engine.borrowed.load()) throw raise(PyExc_RuntimeError, "Already mutably borrowed");
    return engine;
}

PyObject* get_metrics(PyObject* self, void*) noexcept {
    return guarded([&] { return wrap_metrics_buffer(unborrowed(self).metrics).release(); });
}

PyObject* get_is_running(PyObject* self, void*) noexcept {
    return guarded([&] { return PyBool_FromLong(unborrowed(self).running.load()); });
}

PyObject* get_route_count(PyObject* self, void*) noexcept {
    return guarded([&] { return PyLong_FromUnsignedLong(unborrowed(self).next_handler_id.load()); });
}

// For the command line: the drain ends as soon as no connection is left,
// after `timeout` seconds at most. A bare run() keeps the fixed 30 s wait.
PyObject* engine_set_drain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_drain", {"timeout", "ends_when_idle"}, 2);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        constexpr SecondsRange range{true, seconds_per_year, "must be between 0 and a year of seconds"};
        const auto timeout = seconds_in_range(to_double(a[0], "timeout"), "timeout", range);
        Engine& engine = unborrowed(self);
        engine.drain_timeout = timeout;
        engine.drain_ends_when_idle = to_bool(a[1], "ends_when_idle");
        Py_RETURN_NONE;
    });
}

// For the command line: believe X-Forwarded-For and X-Forwarded-Proto from
// the listed peers, and report `root_path` in every scope.
PyObject* engine_set_proxy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_proxy", {"proxy_headers", "forwarded_allow_ips", "root_path"}, 3);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        auto options = std::make_shared<ScopeOptions>();
        options->proxy_headers = to_bool(a[0], "proxy_headers");
        auto trusted = quelm_http::TrustedProxies::parse(to_str(a[1], "forwarded_allow_ips"));
        if (!trusted) throw raise(PyExc_ValueError, "argument 'forwarded_allow_ips': " + trusted.error());
        options->trusted = std::move(trusted).value();
        options->root_path = to_string(a[2], "root_path");
        unborrowed(self).scope_options = std::move(options);
        Py_RETURN_NONE;
    });
}

// For the command line: how long a connection may sit idle between
// requests before it is closed.
PyObject* engine_set_keep_alive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_keep_alive", {"timeout"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        constexpr SecondsRange range{false, seconds_per_day, "must be more than 0 and at most a day of seconds"};
        unborrowed(self).keep_alive_idle = seconds_in_range(to_double(a[0], "timeout"), "timeout", range);
        Py_RETURN_NONE;
    });
}

// For the command line: installs the native log filter for `level` (None
// leaves it as it is), switches the access log and the start-up line, and
// sends the server's own log lines (not the access lines) to standard error
// when `server_log_stderr` is set.
PyObject* engine_set_logging(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_logging", {"level", "access_log", "startup_line", "server_log_stderr"}, 3);
        std::array<PyObject*, 4> a{};
        sig.parse(args, nargs, kwnames, a);
        std::optional<std::string> level;
        if (a[0] != Py_None) level = to_string(a[0], "level");
        const bool access_log = to_bool(a[1], "access_log");
        const bool startup_line = to_bool(a[2], "startup_line");
        const bool to_stderr = a[3] && to_bool(a[3], "server_log_stderr");
        Engine& engine = unborrowed(self);
        if (level && !install_log_level(*level)) {
            throw raise(PyExc_ValueError, "argument 'level': unknown log level '" + *level + "'");
        }
        quelm_log::set_output(to_stderr ? quelm_log::Output::stderr_stream : quelm_log::Output::stdout_stream);
        engine.access_log = access_log;
        engine.startup_line = startup_line;
        Py_RETURN_NONE;
    });
}

// A limit in seconds: None or 0 for none (as 0 is for the other limits),
// else a number of seconds up to a year.
std::optional<std::chrono::milliseconds> seconds_limit(PyObject* value, const char* name) {
    if (value == Py_None) return std::nullopt;
    const double seconds = to_double(value, name);
    if (seconds == 0.0) return std::nullopt;
    constexpr SecondsRange range{false, seconds_per_year,
                                 "must be None, 0 or a positive number of seconds up to a year"};
    return seconds_in_range(seconds, name, range);
}

// For the command line: how long the application may take to start a
// response (None or 0: no limit), the largest request body (0: no limit) and
// how many requests the application serves at once (0: no limit; over it,
// 503).
PyObject* engine_set_limits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_limits", {"response_start_timeout", "max_body_size", "max_concurrency"}, 3);
        std::array<PyObject*, 3> a;
        sig.parse(args, nargs, kwnames, a);
        const auto start_timeout = seconds_limit(a[0], "response_start_timeout");
        const auto body = to_uint<std::uint64_t>(a[1], "max_body_size");
        const auto concurrency = to_uint<std::uint64_t>(a[2], "max_concurrency");
        Engine& engine = unborrowed(self);
        engine.response_start_timeout = start_timeout;
        engine.max_body_size = body == 0 ? quelm_core::no_body_limit : body;
        engine.max_concurrency = static_cast<std::size_t>(concurrency);
        Py_RETURN_NONE;
    });
}

// For the command line: serve TLS with the PEM certificate chain and key
// (None: the key is in the certificate file). Loaded here, so that a bad
// file is reported before the application starts.
PyObject* engine_set_tls(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("_set_tls", {"certfile", "keyfile"}, 2);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        quelm_core::TlsFiles files{to_string(a[0], "certfile"), a[1] == Py_None ? "" : to_string(a[1], "keyfile")};
        Engine& engine = unborrowed(self);
        auto context = quelm_core::load_tls_context(files);
        if (!context) throw raise(PyExc_OSError, context.error());
        engine.tls = std::move(context).value();
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"_set_tls", as_method(engine_set_tls), METH_FASTCALL | METH_KEYWORDS,
     "_set_tls($self, certfile, keyfile)\n--\n\n"},
    {"_set_keep_alive", as_method(engine_set_keep_alive), METH_FASTCALL | METH_KEYWORDS,
     "_set_keep_alive($self, timeout)\n--\n\n"},
    {"_set_proxy", as_method(engine_set_proxy), METH_FASTCALL | METH_KEYWORDS,
     "_set_proxy($self, proxy_headers, forwarded_allow_ips, root_path)\n--\n\n"},
    {"_set_drain", as_method(engine_set_drain), METH_FASTCALL | METH_KEYWORDS,
     "_set_drain($self, timeout, ends_when_idle)\n--\n\n"},
    {"_set_logging", as_method(engine_set_logging), METH_FASTCALL | METH_KEYWORDS,
     "_set_logging($self, level, access_log, startup_line, server_log_stderr=False)\n--\n\n"},
    {"_set_limits", as_method(engine_set_limits), METH_FASTCALL | METH_KEYWORDS,
     "_set_limits($self, response_start_timeout, max_body_size, max_concurrency)\n--\n\n"},
    {"add_route", as_method(engine_add_route), METH_FASTCALL | METH_KEYWORDS,
     "add_route($self, method, path)\n--\n\nRegister a route for METHOD and PATH in the native route tree."},
    {"run", as_method(engine_run), METH_FASTCALL | METH_KEYWORDS, engine_run_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"metrics", get_metrics, nullptr, "A MetricsCollector over this engine's request metrics.", nullptr},
    {"is_running", get_is_running, nullptr, "True once run() has started; it stays True afterwards.", nullptr},
    {"route_count", get_route_count, nullptr, "The next route handler id (1 for a fresh engine).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Engine>)},
    {Py_tp_doc, const_cast<char*>("QuelmEngine()\n--\n\nNative HTTP engine serving an ASGI application.")},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {
    "quelm._quelm_engine.QuelmEngine",
    sizeof(Boxed<Engine>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_engine_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
