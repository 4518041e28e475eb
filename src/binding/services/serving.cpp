#include "binding/services/serving.hpp"

#include <boost/asio/co_spawn.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/gil.hpp"
#include "binding/asgi/callables.hpp"
#include "binding/asgi/http_flow.hpp"
#include "binding/asgi/runtime_handle.hpp"
#include "binding/asgi/websocket_flow.hpp"
#include "channel/wake_signal.hpp"
#include "core/server.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "websocket/session.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;

// Puts the host's action for a signal back once serving is over, whatever
// became of the server's signal handling: a run's signal set that ends with
// the runtime, after the server's own restore has looked, would otherwise
// leave asio's handler in place and the interpreter deaf to Ctrl+C (or to
// its own SIGTERM handler).
class HostSignal {
public:
    explicit HostSignal(int signal) noexcept : signal_(signal) {
        saved_ok_ = ::sigaction(signal_, nullptr, &saved_) == 0;
    }
    ~HostSignal() {
        if (saved_ok_) ::sigaction(signal_, &saved_, nullptr);
    }
    HostSignal(const HostSignal&) = delete;
    HostSignal& operator=(const HostSignal&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
    bool saved_ok_ = false;
};

constexpr std::string_view runtime_thread_prefix = "quelm-io-";
constexpr std::string_view drain_target = "_quelm_engine::handler";
// The start-up line of the command line.
constexpr std::string_view startup_target = "quelm_py::server";

// Publishes the serving runtime's executor for as long as it runs.
class RuntimeHandleScope {
public:
    explicit RuntimeHandleScope(asio::any_io_executor executor) { RUNTIME_HANDLE.store(std::move(executor)); }
    ~RuntimeHandleScope() { RUNTIME_HANDLE.clear(); }
    RuntimeHandleScope(const RuntimeHandleScope&) = delete;
    RuntimeHandleScope& operator=(const RuntimeHandleScope&) = delete;
};

constexpr auto listening_poll = std::chrono::milliseconds(20);

// Set by the server's listening callback (an I/O thread), read by the thread
// that waits in run_to_end.
struct ListeningFlag {
    std::atomic<bool> set{false};
};

// Between the application's startup and the moment the server's own signal
// set is installed, SIGINT still reaches the interpreter's handler, which
// only marks it pending for the main thread: that Ctrl+C would be lost and
// the server would go on serving. Once the server listens (its signal set is
// in place by then), the waiting thread runs the pending handlers; one that
// raised (KeyboardInterrupt) stops the server as the signal would have.
void stop_on_pending_signal(quelm_core::Server& server) {
    GilAcquire gil;
    if (PyErr_CheckSignals() == 0) return;
    PyErr_Clear();
    server.shutdown();
}

// Runs the server on the runtime and waits for it to end. Returns why the
// server could not serve, if it could not. GIL released.
std::optional<quelm_core::RunFailure> run_to_end(quelm_core::Server& server, quelm_runtime::Runtime& runtime,
                                                 const ListeningFlag& listening) {
    std::promise<std::optional<quelm_core::RunFailure>> done;
    auto outcome = done.get_future();
    asio::co_spawn(
        runtime.context(),
        [&server, &done]() -> asio::awaitable<void> {
            auto status = co_await server.run();
            done.set_value(status ? std::nullopt : std::optional<quelm_core::RunFailure>(status.error()));
        },
        [&done](std::exception_ptr error) {
            if (error) done.set_value(quelm_core::RunFailure{{}, "server task failed"});
        });
    while (outcome.wait_for(listening_poll) != std::future_status::ready) {
        if (listening.set.load(std::memory_order_acquire)) {
            stop_on_pending_signal(server);
            break;
        }
    }
    return outcome.get();
}

// The bound address, so that port 0 shows the port chosen.
void announce_listening(const quelm_core::ListenAddress& local) {
    quelm_log::log(quelm_log::Level::info, startup_target, "Quelm running on {} (1 workers, press CTRL+C to quit)",
                   local.url());
}

// OSError(errno, strerror) when the system said why, else OSError(text).
PythonError raise_run_failure(const quelm_core::RunFailure& failure) {
    const auto& code = failure.code;
    if (code && (code.category() == boost::system::system_category() ||
                 code.category() == boost::system::generic_category())) {
        PyRef args = PyRef::check(Py_BuildValue("(is)", code.value(), failure.message.c_str()));
        PyErr_SetObject(PyExc_OSError, args.get());
        return PythonError{};
    }
    return raise(PyExc_OSError, failure.message);
}

}  // namespace

HeapFreeze::HeapFreeze() {
    PyRef gc = PyRef::check(PyImport_ImportModule("gc"));
    PyRef count = PyRef::check(PyObject_CallMethod(gc.get(), "get_freeze_count", nullptr));
    if (PyLong_AsLong(count.get()) != 0) return;
    PyRef collected = PyRef::check(PyObject_CallMethod(gc.get(), "collect", nullptr));
    PyRef frozen = PyRef::check(PyObject_CallMethod(gc.get(), "freeze", nullptr));
    gc_ = std::move(gc);
}

HeapFreeze::~HeapFreeze() {
    if (!gc_) return;
    ErrorScope keep_pending;
    PyRef thawed = PyRef::steal(PyObject_CallMethod(gc_.get(), "unfreeze", nullptr));
}

Serving::Serving(Engine& engine, PyObject* app, std::size_t workers)
    : engine_(engine), app_(PyRef::borrow(app)), workers_(workers), loops_(workers) {
    lifespan_.emplace(Lifespan::start(app, loops_.loop(0)));
    shutdown_due_ = true;
}

Serving::~Serving() { finish(); }

bool Serving::end_requests() noexcept {
    // A failure of Python here is logged and the run goes on to its end.
    auto failed = [](std::string_view step) {
        quelm_log::log(quelm_log::Level::warn, drain_target, "Requests still running were not ended ({}): {}", step,
                       take_pending_exception_text());
        return true;
    };
    // No connection is served any more (the runtime has stopped): every HTTP
    // response still open is cut off from its client. Nothing here lets the
    // GIL go, so no loop thread changes a task dict while it is walked.
    PyRef pairs = PyRef::steal(PyList_New(0));
    if (!pairs) return failed("list");
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        PyObject* live = loops_.queue(i)->live_tasks();
        if (!live) continue;
        Py_ssize_t position = 0;
        PyObject* task = nullptr;
        PyObject* send = nullptr;
        while (PyDict_Next(live, &position, &task, &send)) disconnect_response(send);
        PyRef pair = PyRef::steal(PyTuple_Pack(2, loops_.loop(i), live));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return failed("list");
        listed.push_back(i);
    }
    PyRef module = PyRef::steal(PyImport_ImportModule("quelm._drain"));
    if (!module) return failed("import");
    const double grace = std::chrono::duration<double>(task_end_grace).count();
    // A second Ctrl+C while it waits ends the wait.
    PyRef left = PyRef::steal(PyObject_CallMethod(module.get(), "end_tasks", "Odi", pairs.get(), grace,
                                                  task_cancellations));
    if (!left || !PyList_Check(left.get()) || PyList_GET_SIZE(left.get()) != static_cast<Py_ssize_t>(listed.size())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unexpected outcome");
        return failed("wait");
    }
    bool first_loop_answered = true;
    for (std::size_t n = 0; n < listed.size(); ++n) {
        const long still = PyLong_AsLong(PyList_GET_ITEM(left.get(), static_cast<Py_ssize_t>(n)));
        if (still == -1 && PyErr_Occurred()) PyErr_Clear();
        if (still == -1) {
            if (listed[n] == 0) first_loop_answered = false;
            quelm_log::log(quelm_log::Level::warn, drain_target,
                           "Event loop {} is blocked by the application; its requests were not ended", listed[n]);
        } else if (still > 0) {
            quelm_log::log(quelm_log::Level::warn, drain_target,
                           "{} request(s) on event loop {} ignored their cancellation; they are left behind", still,
                           listed[n]);
        }
    }
    return first_loop_answered;
}

void Serving::finish() noexcept {
    ErrorScope keep_pending;
    bool first_loop_answers = true;
    if (requests_due_) {
        requests_due_ = false;
        first_loop_answers = end_requests();
    }
    if (shutdown_due_) {
        shutdown_due_ = false;
        // The shutdown runs on the first loop: a blocked one never would.
        if (first_loop_answers) {
            // As long as the drain may last: the stop was asked for with it.
            lifespan_->shutdown(engine_.drain_timeout);
        } else {
            quelm_log::log(quelm_log::Level::error, drain_target,
                           "Application shutdown skipped: its event loop is blocked");
        }
    }
    loops_.stop_and_join();
    borrow_.reset();
    heap_freeze_.reset();
    router_.reset();
}

void Serving::serve(std::shared_ptr<quelm_router::Router> router, const ServeTarget& target) {
    router_ = router;
    heap_freeze_.emplace();
    auto http = create_http_flow(DeferredRef(app_), engine_.metrics, loops_.handle(),
                                 lifespan_->request_state(), target.scope_options, target.response_start_timeout);
    auto sessions = std::make_shared<quelm_websocket::SessionRegistry>();
    auto websocket = create_websocket_flow(DeferredRef(app_), engine_.metrics,
                                           loops_.handle(), lifespan_->request_state(), sessions, workers_,
                                           target.scope_options, target.websocket);
    borrow_.emplace(engine_);
    requests_due_ = true;
    std::string runtime_error;
    std::optional<quelm_core::RunFailure> server_failure;
    {
        // Declared first, so that it acts after the runtime has gone.
        const HostSignal host_sigint(SIGINT);
        const HostSignal host_sigterm(SIGTERM);
        GilRelease unlocked;
        auto runtime = quelm_runtime::Runtime::start(workers_, runtime_thread_prefix);
        if (!runtime) {
            runtime_error = std::move(runtime).error();
        } else {
            RuntimeHandleScope published(runtime.value()->executor());
            auto builder = quelm_core::Server::builder();
            builder.worker_threads(workers_).listen_address(target.address);
            builder.drain_timeout(target.drain_timeout).drain_ends_when_idle(target.drain_ends_when_idle);
            if (target.keep_alive_idle) {
                quelm_core::ConnectionTimeouts timeouts = builder.settings().timeouts;
                timeouts.keep_alive_idle = *target.keep_alive_idle;
                builder.timeouts(timeouts);
            }
            // Open WebSockets are told the server is going away.
            builder.on_drain([sessions] { sessions->close_all(quelm_websocket::going_away); });
            if (target.sock_fd) builder.listener(*target.sock_fd);
            builder.access_log(target.access_log);
            builder.unmatched_to_handler(target.unmatched_to_app);
            builder.max_body_size(target.max_body_size);
            builder.max_concurrency(target.max_concurrency);
            builder.tls(target.tls);
            if (target.scope_options && target.scope_options->proxy_headers) {
                builder.proxy_trust(std::shared_ptr<const quelm_http::TrustedProxies>(
                    target.scope_options, &target.scope_options->trusted));
            }
            auto listening = std::make_shared<ListeningFlag>();
            builder.on_listening([listening, announce = target.startup_line](const quelm_core::ListenAddress& local) {
                if (announce) announce_listening(local);
                listening->set.store(true, std::memory_order_release);
            });
            quelm_core::Server server = builder.build_with_router_and_handler(std::move(router), std::move(http));
            server.pipeline()->set_websocket_handler(std::move(websocket));
            server.pipeline()->set_metrics(engine_.metrics);
            server_failure = run_to_end(server, *runtime.value(), *listening);
            if (server_failure) std::fprintf(stderr, "Server error: %s\n", server_failure->message.c_str());
            // Connections still open after the drain are dropped with the
            // runtime's threads, before the server goes.
            runtime.value()->stop();
            // Requests cut off by the end of the drain leave their channels
            // behind, held by coroutine frames in the stopped context and by
            // the application's objects: destroying the context would run
            // their ends against it while it is torn down (and later wakes
            // would reach into freed memory). Its threads are joined; the
            // context itself is kept for the life of the process instead.
            if (quelm_channel::live_wake_signals() > 0) {
                quelm_log::log(quelm_log::Level::debug, "_quelm_engine::handler",
                               "Requests were cut off by the end of the drain; their runtime is kept");
                (void)runtime.value().release();
            }
        }
    }
    finish();
    if (!runtime_error.empty()) throw raise(PyExc_RuntimeError, "Failed to create runtime: " + runtime_error);
    if (server_failure) throw raise_run_failure(*server_failure);
}

}  // namespace quelm_binding
