// Serving: one run of QuelmEngine.run, from the first event loop started to
// the last thread joined. Each step of the set-up is owned by a member that
// undoes it, and the destructor undoes them in reverse order on every way
// out: a normal end, a failed startup, an interrupt or a C++ exception.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/services/engine.hpp"
#include "binding/asgi/event_loops.hpp"
#include "binding/asgi/lifespan.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "router/router.hpp"
#include "websocket/session_options.hpp"

namespace quelm_binding {

// Objects alive when serving starts (the application, its modules, what
// its startup made) stay alive to the end: moving them out of the cyclic
// collector's reach spares every later full collection from scanning them
// again, a large share of a busy loop's time. Garbage is collected first so
// nothing dead is kept; the freeze is undone when serving ends, and left
// alone when the caller had frozen objects already. GIL held throughout.
class HeapFreeze {
public:
    HeapFreeze();
    ~HeapFreeze();
    HeapFreeze(const HeapFreeze&) = delete;
    HeapFreeze& operator=(const HeapFreeze&) = delete;

private:
    PyRef gc_;
};

// Set while run() serves with the GIL released: other threads' calls on
// the engine are refused rather than racing with it.
class BorrowMark {
public:
    explicit BorrowMark(Engine& engine) noexcept : engine_(engine) { engine_.borrowed.store(true); }
    ~BorrowMark() { engine_.borrowed.store(false); }
    BorrowMark(const BorrowMark&) = delete;
    BorrowMark& operator=(const BorrowMark&) = delete;

private:
    Engine& engine_;
};

struct ServeTarget {
    boost::asio::ip::tcp::endpoint address;
    std::optional<int> sock_fd;
    std::chrono::milliseconds drain_timeout = quelm_core::default_drain_timeout;
    bool drain_ends_when_idle = false;
    std::shared_ptr<const ScopeOptions> scope_options;
    std::optional<std::chrono::milliseconds> keep_alive_idle;
    bool access_log = false;
    // "Quelm running on http://HOST:PORT ..." at info level once listening.
    bool startup_line = false;
    std::shared_ptr<boost::asio::ssl::context> tls;
    // A request no route takes goes to the application, not the native 404.
    bool unmatched_to_app = false;
    std::optional<std::chrono::milliseconds> response_start_timeout = default_response_start_timeout;
    std::uint64_t max_body_size = quelm_core::max_buffered_body;
    std::size_t max_concurrency = 0;  // 0: no limit
    // How the WebSocket sessions behave: message size, queue, pings,
    // compression.
    quelm_websocket::SessionOptions websocket;
};

// What the end of the drain gives the application's requests still running:
// a moment to end on their own once told of the disconnect, then as many
// cancellations, each followed by the same moment.
inline constexpr auto task_end_grace = std::chrono::seconds(1);
inline constexpr int task_cancellations = 2;

class Serving {
public:
    // GIL held. Starts `workers` event loops and runs the application's
    // startup on the first. Throws PythonError (LifespanStartupFailed, a
    // KeyboardInterrupt), having stopped the loops.
    Serving(Engine& engine, PyObject* app, std::size_t workers);
    // GIL held; keeps a pending exception.
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // GIL held; released while the server runs. Serves `router` until
    // SIGINT and the drain, ends the application's requests still running,
    // then runs the application's shutdown and stops the loops. Throws
    // PythonError (RuntimeError when no runtime could be made, OSError when
    // the server could not listen), once the loops have stopped.
    void serve(std::shared_ptr<quelm_router::Router> router, const ServeTarget& target);

private:
    void finish() noexcept;
    // The end of the drain: the requests the application still runs are
    // told their connection is gone, then cancelled. False when the first
    // loop did not answer (its application blocks it).
    bool end_requests() noexcept;

    Engine& engine_;
    PyRef app_;
    std::size_t workers_;
    // The records the loops run name route parameters by views into the
    // route tree: it goes only after the loops have stopped.
    std::shared_ptr<quelm_router::Router> router_;
    EventLoopPool loops_;
    std::optional<Lifespan> lifespan_;
    bool shutdown_due_ = false;
    bool requests_due_ = false;  // the server ran: end_requests() is owed
    std::optional<HeapFreeze> heap_freeze_;
    std::optional<BorrowMark> borrow_;
};

}  // namespace quelm_binding
