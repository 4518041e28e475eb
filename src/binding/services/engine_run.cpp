#include "binding/services/engine_run.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "binding/toolkit/args.hpp"
#include "binding/services/engine.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/asgi/route_extraction.hpp"
#include "binding/services/serving.hpp"
#include "websocket/session_options.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The longest WebSocket ping interval or timeout taken, in seconds: a year.
constexpr double max_ping_seconds = 86400.0 * 365;

std::size_t available_processors() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 4;
}

// "host:port" with a numeric host: dotted IPv4, or IPv6 in brackets.
std::optional<tcp::endpoint> parse_socket_address(std::string_view host, std::uint16_t port) {
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(v6, port);
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v4, port);
}

// Who answers a request that no native route takes: "native" reads the
// application's routes and answers an unknown path itself (404) when it
// could read them all; "app" reads nothing and hands every request over.
enum class Routing { native, app };

struct RunArgs {
    PyObject* app;
    std::string host = "0.0.0.0";
    std::uint16_t port = 8000;
    std::size_t workers = 0;
    std::optional<int> sock_fd;
    Routing routing = Routing::native;
    quelm_websocket::SessionOptions websocket;
};

// A count of at least 1. A negative or zero one is a ValueError, as it is
// a value no server takes; a non-integer a TypeError.
std::size_t positive_count(PyObject* value, const char* name) {
    if (PyIndex_Check(value) && !PyFloat_Check(value)) {
        PyRef number = PyRef::check(PyNumber_Index(value));
        int overflow = 0;
        const long long read = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        if (read == -1 && PyErr_Occurred()) throw PythonError{};
        if (overflow < 0 || (overflow == 0 && read < 1)) {
            PyRef shown = PyRef::check(PyObject_Str(number.get()));
            throw raise(PyExc_ValueError, "argument '" + std::string(name) + "': must be at least 1, not " +
                                              std::string(to_str(shown.get(), name)));
        }
    }
    return static_cast<std::size_t>(to_unsigned(value, name, SIZE_MAX, "a size"));
}

// Seconds of a ping: None or 0 for none, else a positive number up to a
// year; negative and NaN are refused.
std::optional<std::chrono::milliseconds> ping_seconds(PyObject* value, const char* name) {
    if (value == Py_None) return std::nullopt;
    const double seconds = to_double(value, name);
    if (seconds == 0.0) return std::nullopt;
    if (!(seconds > 0.0) || seconds > max_ping_seconds) {
        throw raise(PyExc_ValueError, "argument '" + std::string(name) +
                                          "': must be None, 0 or a positive number of seconds up to a year, not " +
                                          (std::isnan(seconds) ? std::string("nan") : std::to_string(seconds)));
    }
    // At least a millisecond: a positive interval must not read as none.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
}

Routing parse_routing(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        PyRef shown = PyRef::check(PyObject_Repr(value));
        throw raise(PyExc_ValueError,
                    "routing must be 'app' or 'native', not " + std::string(to_str(shown.get(), "routing")));
    }
    const std::string_view name = to_str(value, "routing");
    if (name == "native") return Routing::native;
    if (name == "app") return Routing::app;
    throw raise(PyExc_ValueError, "routing must be 'app' or 'native', not '" + std::string(name) + "'");
}

RunArgs parse_run_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("run",
                               {"app", "host", "port", "workers", "sock_fd", "routing", "ws_max_size", "ws_max_queue",
                                "ws_ping_interval", "ws_ping_timeout", "ws_per_message_deflate"},
                               1);
    std::array<PyObject*, 11> a;
    sig.parse(args, nargs, kwnames, a);
    RunArgs r{a[0]};
    if (a[1]) r.host = to_string(a[1], "host");
    if (a[2]) r.port = to_uint<std::uint16_t>(a[2], "port");
    if (a[3]) r.workers = static_cast<std::size_t>(to_uint<std::uint64_t>(a[3], "workers"));
    if (a[4] && a[4] != Py_None) r.sock_fd = to_int32(a[4], "sock_fd");
    if (a[5]) r.routing = parse_routing(a[5]);
    if (a[6]) r.websocket.max_message_size = positive_count(a[6], "ws_max_size");
    if (a[7]) r.websocket.max_queue = positive_count(a[7], "ws_max_queue");
    if (a[8]) r.websocket.ping_interval = ping_seconds(a[8], "ws_ping_interval");
    if (a[9]) r.websocket.ping_timeout = ping_seconds(a[9], "ws_ping_timeout");
    if (a[10]) r.websocket.per_message_deflate = to_bool(a[10], "ws_per_message_deflate");
    return r;
}

// Adds the application's routes to `router`. True when they tell exactly
// which paths the application serves: every entry was read, every method is
// one of the standard nine and the tree took every route. Otherwise a path
// no route takes may still be the application's, and must reach it.
bool add_application_routes(Engine& engine, quelm_router::Router& router, PyObject* app) {
    ExtractedRoutes extracted = extract_routes(app);
    bool exact = extracted.complete;
    for (const RouteInfo& route : extracted.routes) {
        auto method = parse_method(route.method);
        if (!method) {
            exact = false;
            continue;
        }
        if (!router.add_route(method.value(), route.path, engine.take_handler_id())) exact = false;
    }
    return exact;
}

// The scope options, with the socket's path when `sock_fd` is a Unix socket.
std::shared_ptr<const ScopeOptions> with_unix_path(std::shared_ptr<const ScopeOptions> options,
                                                   std::optional<int> sock_fd) {
    if (!sock_fd) return options;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    const bool named = ::getsockname(*sock_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!named || address.sun_family != AF_UNIX) return options;
    const std::size_t path_offset = offsetof(sockaddr_un, sun_path);
    const std::size_t path_size = length > path_offset ? length - path_offset : 0;
    auto with_path = options ? std::make_shared<ScopeOptions>(*options) : std::make_shared<ScopeOptions>();
    with_path->unix_path = std::string(address.sun_path, ::strnlen(address.sun_path, path_size));
    return with_path;
}

}  // namespace

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        // Everything the caller can get wrong is checked before the engine
        // is marked running or its route tree taken: a refused call leaves
        // the engine as it was.
        RunArgs a = parse_run_args(args, nargs, kwnames);
        auto address = parse_socket_address(a.host, a.port);
        if (!address) throw raise(PyExc_ValueError, "Invalid address: invalid socket address syntax");
        if (a.sock_fd == -1) throw raise(PyExc_ValueError, "sock_fd must be a listening socket descriptor, not -1");
        Engine& engine = unbox<Engine>(self);
        if (engine.borrowed.load()) throw raise(PyExc_RuntimeError, "Already borrowed");
        if (engine.running.exchange(true)) throw raise(PyExc_RuntimeError, "Server is already running");
        if (!engine.router) throw raise(PyExc_RuntimeError, "Router already consumed");
        std::shared_ptr<quelm_router::Router> router = std::move(engine.router);

        // Raises what ended the startup (LifespanStartupFailed, or
        // KeyboardInterrupt for a Ctrl+C during it).
        Serving serving(engine, a.app, a.workers != 0 ? a.workers : available_processors());
        // Read once the startup is over, so that routes it added are seen.
        bool unmatched_to_app = true;
        if (a.routing == Routing::native) unmatched_to_app = !add_application_routes(engine, *router, a.app);
        router->freeze();

        ServeTarget target{*address, a.sock_fd, engine.drain_timeout, engine.drain_ends_when_idle,
                           with_unix_path(engine.scope_options, a.sock_fd), engine.keep_alive_idle,
                           engine.access_log, engine.startup_line, engine.tls};
        target.unmatched_to_app = unmatched_to_app;
        target.response_start_timeout = engine.response_start_timeout;
        target.max_body_size = engine.max_body_size;
        target.max_concurrency = engine.max_concurrency;
        target.websocket = a.websocket;
        serving.serve(std::move(router), target);
        Py_RETURN_NONE;
    });
}

}  // namespace quelm_binding
