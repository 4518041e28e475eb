#include "binding/services/engine_run.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "binding/toolkit/args.hpp"
#include "binding/services/engine.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/asgi/route_extraction.hpp"
#include "binding/services/serving.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

struct RunArgs {
    PyObject* app;
    std::string host = "0.0.0.0";
    std::uint16_t port = 8000;
    std::size_t workers = 0;
    std::optional<int> sock_fd;
};

RunArgs parse_run_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("run", {"app", "host", "port", "workers", "sock_fd"}, 1);
    std::array<PyObject*, 5> a;
    sig.parse(args, nargs, kwnames, a);
    RunArgs r{a[0]};
    if (a[1]) r.host = to_string(a[1], "host");
    if (a[2]) r.port = to_uint<std::uint16_t>(a[2], "port");
    if (a[3]) r.workers = static_cast<std::size_t>(to_uint<std::uint64_t>(a[3], "workers"));
    if (a[4] && a[4] != Py_None) r.sock_fd = to_int32(a[4], "sock_fd");
    return r;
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
        RunArgs a = parse_run_args(args, nargs, kwnames);
        Engine& engine = unbox<Engine>(self);
        if (engine.borrowed.load()) throw raise(PyExc_RuntimeError, "Already borrowed");
        if (engine.running.exchange(true)) throw raise(PyExc_RuntimeError, "Server is already running");
        std::shared_ptr<quelm_router::Router> router = std::move(engine.router);
        if (!router) throw raise(PyExc_RuntimeError, "Router already consumed");

        for (const RouteInfo& route : extract_routes(a.app)) {
            auto method = parse_method(route.method);
            if (!method) throw raise(PyExc_ValueError, method.error());
            // A route the tree refuses is skipped.
            (void)router->add_route(method.value(), route.path, engine.take_handler_id());
        }
        router->freeze();

        auto address = parse_socket_address(a.host, a.port);
        if (!address) throw raise(PyExc_ValueError, "Invalid address: invalid socket address syntax");
        if (a.sock_fd == -1) throw raise(PyExc_ValueError, "sock_fd must be a listening socket descriptor, not -1");

        Serving serving(engine, a.app, a.workers != 0 ? a.workers : available_processors());
        if (serving.startup_failure()) {
            std::fprintf(stderr, "Application startup failed: %s\n", serving.startup_failure()->c_str());
            Py_RETURN_NONE;
        }
        serving.serve(std::move(router),
                      ServeTarget{*address, a.sock_fd, engine.drain_timeout, engine.drain_ends_when_idle,
                                  with_unix_path(engine.scope_options, a.sock_fd), engine.keep_alive_idle,
                                  engine.access_log, engine.startup_line, engine.tls});
        Py_RETURN_NONE;
    });
}

}  // namespace quelm_binding
