/*
 * Implements Engine.run. It parses the arguments, loads the application's routes into the engine's
 * router and freezes it, then starts one Python event loop per worker and the application's
 * lifespan on loop 0. It then runs the native server on an asio io_context with the GIL released
 * until the server stops. Failures after the loops start stop them through loops_to_stop, a clone
 * kept because `loops` itself moves into the HTTP flow. A failed application startup is printed to
 * stderr and returns None rather than raising.
 */
#include "binding/engine_run.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "binding/args.hpp"
#include "binding/engine.hpp"
#include "binding/event_loops.hpp"
#include "binding/gil.hpp"
#include "binding/heap_type.hpp"
#include "binding/lifespan.hpp"
#include "binding/http_flow.hpp"
#include "binding/route_extraction.hpp"
#include "binding/websocket_flow.hpp"
#include "binding/runtime_handle.hpp"
#include "core/server.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counts the CPUs in this process's affinity mask, so a restricted affinity gives fewer workers.
// It falls back to hardware_concurrency, then to 4 when both report nothing.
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
    // "[::1]" is parsed as IPv6 "::1". Anything else must be dotted IPv4, so a host name or an
    // unbracketed IPv6 address gives nullopt.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(v6, port);
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v4, port);
}

// Defaults apply to omitted arguments. workers 0 means one per available processor. A sock_fd is
// handed to the builder in addition to the parsed address.
struct RunArgs {
    PyObject* app;
    std::string host = "0.0.0.0";
    std::uint16_t port = 8000;
    std::size_t workers = 0;
    std::optional<int> sock_fd;
};

RunArgs parse_run_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only `app` is required, and unsupplied slots of `a` stay null. Passing sock_fd=None is
    // treated as omitted.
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

// Runs the server on a runtime of `threads` threads and waits for it.
// Returns the server's error text, if any. GIL released.
std::optional<std::string> serve(quelm_core::Server& server, asio::io_context& io, std::size_t threads) {
    // The promise is set exactly once. The coroutine sets it when server.run returns, and the
    // completion handler sets it only when the coroutine threw. The lambdas capture this frame by
    // reference, and outcome.get() keeps it alive until one of them has set the value.
    std::promise<std::optional<std::string>> done;
    auto outcome = done.get_future();
    asio::co_spawn(
        io,
        [&server, &done]() -> asio::awaitable<void> {
            auto status = co_await server.run();
            done.set_value(status ? std::nullopt : std::optional<std::string>(status.error()));
        },
        [&done](std::exception_ptr error) {
            if (error) done.set_value(std::string("server task failed"));
        });
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    // Blocks the calling thread until the server finishes. io.stop() then ends every worker's
    // io.run() so the joins return.
    auto error = outcome.get();
    io.stop();
    for (auto& t : workers) t.join();
    return error;
}

// Objects alive when serving starts (the application, its modules, what
// its startup made) stay alive to the end: moving them out of the cyclic
// collector's reach spares every later full collection from scanning them
// again, a large share of a busy loop's time. Garbage is collected first so
// nothing dead is kept; the freeze is undone when serving ends, and left
// alone when the caller had frozen objects already. GIL held throughout.
class HeapFreeze {
public:
    // If objects are already frozen, gc_ stays empty and the destructor does nothing. Otherwise
    // garbage is collected before freeze so nothing dead stays frozen.
    HeapFreeze() {
        PyRef gc = PyRef::check(PyImport_ImportModule("gc"));
        PyRef count = PyRef::check(PyObject_CallMethod(gc.get(), "get_freeze_count", nullptr));
        if (PyLong_AsLong(count.get()) != 0) return;
        PyRef collected = PyRef::check(PyObject_CallMethod(gc.get(), "collect", nullptr));
        PyRef frozen = PyRef::check(PyObject_CallMethod(gc.get(), "freeze", nullptr));
        gc_ = std::move(gc);
    }
    HeapFreeze(const HeapFreeze&) = delete;
    HeapFreeze& operator=(const HeapFreeze&) = delete;
    ~HeapFreeze() {
        if (!gc_) return;
        ErrorScope keep_pending;
        PyRef thawed = PyRef::steal(PyObject_CallMethod(gc_.get(), "unfreeze", nullptr));
    }

private:
    PyRef gc_;
};

}  // namespace

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        RunArgs a = parse_run_args(args, nargs, kwnames);
        Engine& engine = unbox<Engine>(self);
        if (engine.borrowed.load()) throw raise(PyExc_RuntimeError, "Already borrowed");
        if (engine.running.exchange(true)) throw raise(PyExc_RuntimeError, "Server is already running");
        std::unique_ptr<quelm_router::Router> router = std::move(engine.router);
        if (!router) throw raise(PyExc_RuntimeError, "Router already consumed");

        // Routes are loaded before any loop starts, so a bad method raises ValueError with nothing
        // to stop. A handler id is taken for every route, including one the router refuses.
        for (const RouteInfo& route : extract_routes(a.app)) {
            auto method = parse_method(route.method);
            if (!method) throw raise(PyExc_ValueError, method.error());
            // A route the tree refuses is skipped.
            (void)router->add_route(method.value(), route.path, engine.take_handler_id());
        }
        router->freeze();

        // This count sizes the event loops, the io_context hint, the server's worker threads and
        // the threads serve starts.
        const std::size_t count = a.workers != 0 ? a.workers : available_processors();
        EventLoopHandle loops = EventLoopHandle::start(count);
        EventLoopHandle loops_to_stop = loops.clone();

        // A run that fails from here on stops the loops it started rather
        // than leaving their threads behind.
        auto refuse = [&](PyObject* type, std::string_view message) {
            PythonError error = raise(type, message);
            loops_to_stop.stop();
            return error;
        };
        // The address is parsed and must be valid even when sock_fd is given.
        auto address = parse_socket_address(a.host, a.port);
        if (!address) throw refuse(PyExc_ValueError, "Invalid address: invalid socket address syntax");
        if (a.sock_fd == -1) throw refuse(PyExc_ValueError, "sock_fd must be a listening socket descriptor, not -1");

        std::optional<Lifespan> lifespan;
        try {
            lifespan.emplace(Lifespan::start(a.app, loops.loop(0)));
        } catch (const PythonError&) {
            loops_to_stop.stop();
            throw;
        }
        if (lifespan->startup_failure()) {
            std::fprintf(stderr, "Application startup failed: %s\n", lifespan->startup_failure()->c_str());
            loops_to_stop.stop();
            Py_RETURN_NONE;
        }

        // Built after startup so HeapFreeze also freezes what startup created. It lives until the
        // end of the lambda, outlasting serving.
        DeferredRef app = DeferredRef::steal(Py_NewRef(a.app));
        HeapFreeze frozen;
        DeferredRef state = lifespan->request_state();
        std::optional<std::string> server_error;
        std::string runtime_error;
        // Set before the GIL is released, so another run call during serving fails with "Already
        // borrowed".
        engine.borrowed.store(true);
        {
            GilRelease unlocked;
            try {
                asio::io_context io(static_cast<int>(count));
                RUNTIME_HANDLE.store(io.get_executor());
                auto builder = quelm_core::Server::builder();
                builder.worker_threads(count).listen_address(*address);
                if (a.sock_fd) builder.listener(*a.sock_fd);
                quelm_core::Server server = builder.build_with_router_and_handler(
                    std::shared_ptr<quelm_router::Router>(std::move(router)),
                    create_http_flow(std::move(app), engine.metrics, std::move(loops), std::move(state)));
                server.pipeline()->set_websocket_handler(create_websocket_flow());
                server.pipeline()->set_metrics(engine.metrics);
                server_error = serve(server, io, count);
                if (server_error) std::fprintf(stderr, "Server error: %s\n", server_error->c_str());
                {
                    GilAcquire gil;
                    lifespan->shutdown();
                    loops_to_stop.stop();
                }
            } catch (const std::system_error& e) {
                runtime_error = e.code().message();
            }
            RUNTIME_HANDLE.clear();
        }
        engine.borrowed.store(false);
        // Only a std::system_error from building or running the server reaches here. It is raised
        // once the GIL is held again, and also stops the loops.
        if (!runtime_error.empty()) throw refuse(PyExc_RuntimeError, "Failed to create runtime: " + runtime_error);
        Py_RETURN_NONE;
    });
}

}  // namespace quelm_binding
