#include "binding/asgi/callables.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "binding/asgi/body_feed.hpp"
#include "binding/asgi/ready_awaitable.hpp"
#include "binding/asgi/websocket_receive.hpp"
#include "binding/asgi/websocket_send.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "binding/asgi/task_outcome.hpp"
#include "binding/module_state.hpp"
#include "channel/websocket_messages.hpp"

namespace quelm_binding {

namespace {

using quelm_channel::ResponseChannel;

// On an engine loop's thread its loop is known without asking asyncio:
// every request's first receive() comes here.
PyRef running_loop() {
    const std::shared_ptr<LoopQueue>& here = LoopQueue::current();
    if (here && here->loop()) return PyRef::borrow(here->loop());
    return PyRef::check(PyObject_CallMethod(asyncio_module(), "get_running_loop", nullptr));
}

PyRef make_event(PyObject* type, PyObject* body) {
    const AsgiState& st = module_state().asgi;
    PyRef event = PyRef::check(PyDict_New());
    check_status(PyDict_SetItem(event.get(), st.str_type, type));
    if (body) {
        check_status(PyDict_SetItem(event.get(), st.str_body, body));
        check_status(PyDict_SetItem(event.get(), st.str_more_body, Py_False));
    }
    return event;
}

// A done http.disconnect event, made for this call (applications edit the
// events they receive).
PyObject* disconnect_ready() {
    PyRef event = make_event(module_state().asgi.str_http_disconnect, nullptr);
    return ready_awaitable(event.get()).release();
}

// Futures handed out by receive calls after the first; resolved with
// http.disconnect once the response has been written or the connection
// is gone.
struct DisconnectWaiters {
    std::mutex mutex;
    bool fired = false;
    std::vector<DeferredRef> futures;
};

// Resolves the waiting futures on their loop's own thread.
class ResolveDisconnect final : public LoopWork {
public:
    explicit ResolveDisconnect(std::shared_ptr<DisconnectWaiters> waiters) : waiters_(std::move(waiters)) {}

    void run(const LoopContext&) noexcept override {
        std::vector<DeferredRef> pending;
        {
            std::lock_guard lock(waiters_->mutex);
            pending.swap(waiters_->futures);
        }
        for (auto& future : pending) {
            PyRef done = PyRef::steal(PyObject_CallMethod(future.get(), "done", nullptr));
            if (!done || done.get() == Py_True) continue;
            PyRef event = PyRef::steal(PyDict_New());
            if (!event || PyDict_SetItem(event.get(), module_state().asgi.str_type, module_state().asgi.str_http_disconnect) < 0) {
                continue;
            }
            PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
        }
        PyErr_Clear();
    }

private:
    std::shared_ptr<DisconnectWaiters> waiters_;
};

// Futures of sends whose chunk the channel holds (a client that reads
// slowly), with the channel's ticket of each, in order. Only the loop's
// thread adds and resolves them; the lock is for the collector, which may
// traverse from another thread holding the GIL while Python code run by
// the resolving step has let it go.
struct HeldSend {
    std::uint64_t ticket;
    DeferredRef future;
    // The loop the future belongs to: a WebSocket may be sent to from
    // another connection's handler, on another loop (a broadcast).
    std::shared_ptr<LoopQueue> loop;
};

struct HeldSends {
    std::mutex mutex;
    std::vector<HeldSend> futures;
};

// Completes, on their loop's own thread, the sends whose chunks the channel
// has let into its queue (or dropped, the connection being gone).
class ResolveHeldSends final : public LoopWork {
public:
    ResolveHeldSends(std::shared_ptr<HeldSends> held, std::uint64_t released, const LoopQueue* loop)
        : held_(std::move(held)), released_(released), loop_(loop) {}

    // Any thread: asks each loop that has released futures to resolve them.
    static void post_for(const std::shared_ptr<HeldSends>& held, std::uint64_t released) {
        std::vector<std::shared_ptr<LoopQueue>> loops;
        {
            std::lock_guard lock(held->mutex);
            for (const HeldSend& send : held->futures) {
                if (send.ticket >= released) break;
                if (std::find(loops.begin(), loops.end(), send.loop) == loops.end()) loops.push_back(send.loop);
            }
        }
        for (const auto& loop : loops) loop->post(std::make_unique<ResolveHeldSends>(held, released, loop.get()));
    }

    void run(const LoopContext&) noexcept override {
        std::vector<DeferredRef> ready;
        {
            std::lock_guard lock(held_->mutex);
            std::erase_if(held_->futures, [&](HeldSend& send) {
                if (send.ticket >= released_ || send.loop.get() != loop_) return false;
                ready.push_back(std::move(send.future));
                return true;
            });
        }
        for (auto& future : ready) {
            // A cancelled send (its task was cancelled) is already done.
            PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future.get(), module_state().asgi.str_done));
            if (!done || done.get() == Py_True) continue;
            PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", Py_None));
        }
        PyErr_Clear();
    }

private:
    std::shared_ptr<HeldSends> held_;
    std::uint64_t released_;
    const LoopQueue* loop_;
};

PyObject* receive_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;
PyObject* send_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;

// The vectorcall pointer comes first: the types publish its offset, so
// calls skip the argument tuple and dict.
struct AsgiReceive {
    vectorcallfunc vectorcall = receive_vectorcall;
    std::string body;
    std::shared_ptr<LoopQueue> queue;
    std::atomic<bool> body_taken{false};
    std::shared_ptr<ResponseChannel> channel;
    std::shared_ptr<DisconnectWaiters> waiters;
    // Set when the body is streamed; `body` is then unused.
    std::shared_ptr<BodyFeed> feed;
    // Set for a WebSocket: every call takes the connection's next event.
    std::shared_ptr<WebSocketReceiver> websocket;

    ~AsgiReceive() {
        if (websocket) websocket->close();
    }

    // The waiting futures are Python references: a future's callbacks lead
    // to the task, its coroutine and back to this object, a cycle the
    // collector must see to break.
    int traverse(visitproc visit, void* arg) {
        if (feed) {
            if (const int status = feed->traverse(visit, arg)) return status;
        }
        if (websocket) return websocket->traverse(visit, arg);
        if (!waiters) return 0;
        std::lock_guard lock(waiters->mutex);
        for (const auto& future : waiters->futures) Py_VISIT(future.get());
        return 0;
    }
    void clear() noexcept {
        if (feed) feed->clear();
        if (websocket) websocket->clear();
        if (!waiters) return;
        std::vector<DeferredRef> dropped;
        {
            std::lock_guard lock(waiters->mutex);
            dropped.swap(waiters->futures);
        }
    }
};

struct AsgiSend {
    vectorcallfunc vectorcall = send_vectorcall;
    std::shared_ptr<ResponseChannel> channel;
    std::shared_ptr<LoopQueue> queue;
    std::shared_ptr<HeldSends> held;  // made at the first held send
    // A WebSocket: the channel carries its messages, not a response body.
    bool websocket = false;
    WebSocketPhase websocket_phase = WebSocketPhase::handshake;
    // The answer to a HEAD request: its body is never written, so a body
    // sent after the head went out reaches no one and is no fault.
    bool head_request = false;
    // The application has sent its last body message.
    bool body_finished = false;
    // The server stopped serving the connection (see disconnect_response):
    // every later send raises.
    bool cut_off = false;
    // Released without finishing: a response with no start is answered
    // 500, a body left unfinished is cut short.
    ~AsgiSend() {
        if (channel) channel->close_producer();
    }

    // A held send's future leads through its callbacks to the task, its
    // coroutine and back to this object.
    int traverse(visitproc visit, void* arg) {
        if (!held) return 0;
        std::lock_guard lock(held->mutex);
        for (const auto& entry : held->futures) Py_VISIT(entry.future.get());
        return 0;
    }
    void clear() noexcept {
        if (!held) return;
        std::vector<HeldSend> dropped;
        {
            std::lock_guard lock(held->mutex);
            dropped.swap(held->futures);
        }
    }
};

PyObject* receive_vectorcall(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
            throw raise(PyExc_TypeError, "receive() takes no arguments");
        }
        AsgiReceive& r = unbox<AsgiReceive>(self);
        if (r.websocket) return r.websocket->receive().release();
        if (r.feed) {
            // Null once the whole body went out: then wait for the disconnect.
            if (PyRef next = r.feed->receive()) return next.release();
        } else if (!r.body_taken.exchange(true)) {
            // The empty bytes object is CPython's immutable singleton.
            PyRef body = PyRef::check(PyBytes_FromStringAndSize(r.body.data(), static_cast<Py_ssize_t>(r.body.size())));
            PyRef event = make_event(module_state().asgi.str_http_request, body.get());
            return ready_awaitable(event.get()).release();
        }
        if (r.channel->consumer_done()) return disconnect_ready();
        PyRef loop = running_loop();
        PyRef future = PyRef::check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        {
            std::lock_guard lock(r.waiters->mutex);
            if (!r.waiters->fired) {
                r.waiters->futures.push_back(DeferredRef(future));
                return future.release();
            }
        }
        return disconnect_ready();
    });
}

// --- send ---

PyObject* get_item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
    if (!value && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::string bytes_value(PyObject* obj, const char* what) {
    if (!PyBytes_Check(obj)) {
        throw raise(PyExc_TypeError, std::string(what) + " must be bytes, not '" + std::string(type_name(obj)) + "'");
    }
    return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

// One header: any sequence of exactly two bytes objects (a tuple, a list,
// or another sequence type).
std::pair<std::string, std::string> read_header(PyObject* item) {
    PyRef pair;
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        pair = PyRef::borrow(item);
    } else {
        // Text and bytes are sequences too, but never a pair.
        if (!PySequence_Check(item) || PyUnicode_Check(item) || PyBytes_Check(item)) {
            throw raise(PyExc_TypeError,
                        "header must be a [name, value] sequence, not '" + std::string(type_name(item)) + "'");
        }
        pair = PyRef::check(PySequence_Tuple(item));
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(pair.get());
    if (size != 2) {
        throw raise(PyExc_TypeError,
                    "header must be a [name, value] sequence of 2 items, not " + std::to_string(size));
    }
    // Converting reads bytes only and runs no Python code, so a list cannot
    // change between the two reads.
    return {bytes_value(PySequence_Fast_GET_ITEM(pair.get(), 0), "header name"),
            bytes_value(PySequence_Fast_GET_ITEM(pair.get(), 1), "header value")};
}

// A pending future for a send whose chunk the channel holds: completed
// through the loop's queue once the chunk is let in (or dropped).
PyObject* held_send_future(AsgiSend& s, std::uint64_t ticket) {
    if (!s.held) {
        // Only responses that outrun their client get here: the listener
        // costs nothing to the rest. It runs on the connection's thread
        // without the GIL, so it only posts; weak, as the send object alone
        // owns what it waits for.
        s.held = std::make_shared<HeldSends>();
        auto listener = [weak = std::weak_ptr<HeldSends>(s.held)](std::uint64_t released) {
            if (auto held = weak.lock()) ResolveHeldSends::post_for(held, released);
        };
        // Released before the listener was there: nothing to wait for.
        if (ticket < s.channel->on_release(std::move(listener))) return ready_none();
    }
    PyRef future = PyRef::check(PyObject_CallMethod(running_loop().get(), "create_future", nullptr));
    const std::shared_ptr<LoopQueue>& here = LoopQueue::current();
    {
        std::lock_guard lock(s.held->mutex);
        s.held->futures.push_back(HeldSend{ticket, DeferredRef(future), here ? here : s.queue});
    }
    // Released while it was being listed: the listener may have looked
    // before it was there. Whoever takes it off the list completes it.
    if (ticket < s.channel->released_count()) {
        std::lock_guard lock(s.held->mutex);
        auto& futures = s.held->futures;
        auto it = std::find_if(futures.begin(), futures.end(),
                               [&](const HeldSend& send) { return send.future.get() == future.get(); });
        if (it != futures.end()) {
            futures.erase(it);
            return ready_none();
        }
    }
    return future.release();
}

// The exception for a send on a connection that is gone: ClientDisconnected
// from the package (an OSError), imported at its first use.
PythonError client_disconnected() {
    AsgiState& st = module_state().asgi;
    if (!st.client_disconnected) {
        PyRef errors = PyRef::check(PyImport_ImportModule("quelm._errors"));
        st.client_disconnected = PyRef::check(PyObject_GetAttrString(errors.get(), "ClientDisconnected")).release();
    }
    PyErr_SetString(st.client_disconnected, "the client is gone");
    return PythonError{};
}

// New reference: the future the application awaits.
PyObject* send_body(AsgiSend& s, PyObject* message) {
    const AsgiState& st = module_state().asgi;
    // The one copy of the application's bytes: the chunk moves on from here
    // to the socket as it is.
    quelm_base::Bytes chunk;
    if (PyObject* body = get_item(message, st.str_body)) chunk = bytes_value(body, "body");
    bool more = false;
    if (PyObject* more_body = get_item(message, st.str_more_body)) more = more_body == Py_True;
    // The connection stopped reading before the body ended: the client left
    // (or the server stopped serving it). A body that goes on, or still has
    // bytes, is refused, so that a loop of sends ends rather than spinning
    // on a done future; an empty last message is the usual end of a response
    // the connection finished early (no body for its status or method, the
    // declared length reached) and is taken.
    if (!s.body_finished && !s.head_request && (more || !chunk.empty()) && s.channel->consumer_done()) {
        throw client_disconnected();
    }
    if (!more) s.body_finished = true;
    ResponseChannel::Push pushed{ResponseChannel::PushResult::queued};
    if (!chunk.empty()) pushed = s.channel->push(std::move(chunk));
    // The channel keeps the end behind a held chunk.
    if (!more) s.channel->finish_body();
    // A slow reader: the loop goes on with other work while this send waits.
    if (pushed.result == ResponseChannel::PushResult::held) return held_send_future(s, pushed.ticket);
    return ready_none();
}

// New reference: the future of a WebSocket message (see
// websocket_send_step), pending while the channel holds its chunk.
PyObject* send_websocket(AsgiSend& s, std::string_view kind, PyObject* message) {
    WebSocketSendStep step = websocket_send_step(s.websocket_phase, kind, message);
    if (step.start) s.channel->send_start(std::move(*step.start));
    ResponseChannel::Push pushed{ResponseChannel::PushResult::queued};
    if (step.chunk) pushed = s.channel->push(std::move(*step.chunk));
    if (step.ends) s.channel->finish_body();
    // A message that can no longer go out: the client left, or the
    // connection is closing (the server's drain, the application's own
    // close). A done future would let a loop of sends spin on the loop
    // thread without ever yielding; the raise ends it. A close is dropped
    // quietly, as closing a closed connection is no fault.
    if (pushed.result == ResponseChannel::PushResult::closed && !step.ends) throw client_disconnected();
    if (pushed.result == ResponseChannel::PushResult::held) return held_send_future(s, pushed.ticket);
    return ready_none();
}

PyObject* send_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("send", {"message"}, 1);
        PyObject* a[1];
        sig.parse(args, static_cast<Py_ssize_t>(nargsf), kwnames, a);
        PyObject* message = a[0];
        if (!PyDict_Check(message)) {
            raise_argument_type_error("message", "'" + std::string(type_name(message)) + "' object cannot be converted to 'dict'");
        }
        const AsgiState& st = module_state().asgi;
        PyObject* type = get_item(message, st.str_type);
        if (!type) throw raise(PyExc_ValueError, "Missing 'type' in ASGI message");
        std::string_view kind = to_str(type, "type");
        AsgiSend& s = unbox<AsgiSend>(self);
        if (s.websocket) return send_websocket(s, kind, message);
        if (s.cut_off) throw client_disconnected();
        if (kind == "http.response.start") {
            s.channel->send_start(read_response_start(message));
        } else if (kind == "http.response.body") {
            return send_body(s, message);
        }
        return ready_none();
    });
}

constexpr int callable_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL;

// Both value types start with their vectorcall pointer, right after the
// object header.
constexpr Py_ssize_t vectorcall_offset = sizeof(PyObject);
static_assert(alignof(vectorcallfunc) <= alignof(PyObject));

PyMemberDef callable_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, vectorcall_offset, Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot receive_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<AsgiReceive>)},
    {Py_tp_traverse, reinterpret_cast<void*>(boxed_traverse<AsgiReceive>)},
    {Py_tp_clear, reinterpret_cast<void*>(boxed_clear<AsgiReceive>)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, callable_members},
    {0, nullptr},
};
PyType_Spec receive_spec = {"quelm._quelm_engine.AsgiReceive", sizeof(Boxed<AsgiReceive>), 0,
                            callable_flags | Py_TPFLAGS_HAVE_GC, receive_slots};

PyType_Slot send_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<AsgiSend>)},
    {Py_tp_traverse, reinterpret_cast<void*>(boxed_traverse<AsgiSend>)},
    {Py_tp_clear, reinterpret_cast<void*>(boxed_clear<AsgiSend>)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, callable_members},
    {0, nullptr},
};
PyType_Spec send_spec = {"quelm._quelm_engine.AsgiSend", sizeof(Boxed<AsgiSend>), 0,
                         callable_flags | Py_TPFLAGS_HAVE_GC, send_slots};

}  // namespace

quelm_channel::ResponseStart read_response_start(PyObject* message) {
    const AsgiState& st = module_state().asgi;
    PyObject* status = get_item(message, st.str_status);
    if (!status) throw raise(PyExc_ValueError, "Missing 'status' in response.start");
    quelm_channel::ResponseStart start;
    start.status = to_uint<std::uint16_t>(status, "status");
    if (PyObject* headers = get_item(message, st.str_headers)) append_headers(headers, start.headers);
    return start;
}

void append_headers(PyObject* headers, std::vector<std::pair<std::string, std::string>>& out) {
    // Any iterable of pairs, copied first: reading a pair that is not a
    // tuple or a list may run arbitrary code.
    PyRef items = PyRef::check(PySequence_List(headers));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(out.size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(read_header(PyList_GET_ITEM(items.get(), i)));
}

PyTypeObject* create_receive_type(PyObject* module) { return create_heap_type(module, &receive_spec); }

PyTypeObject* create_send_type(PyObject* module) { return create_heap_type(module, &send_spec); }

std::pair<PyRef, PyRef> create_asgi_callables(std::string body, std::shared_ptr<ResponseChannel> channel,
                                              std::shared_ptr<LoopQueue> queue, bool head_request,
                                              std::shared_ptr<BodyFeed> feed) {
    std::shared_ptr<LoopQueue> send_queue = queue;
    auto waiters = std::make_shared<DisconnectWaiters>();
    // Runs on whichever thread finishes the response; no GIL there.
    channel->on_consumer_done([waiters, queue, feed] {
        // A receive() made while the last piece was on its way waits in the
        // feed: it too gets the disconnect now.
        if (feed) queue->post(deliver_body(feed, std::nullopt));
        {
            std::lock_guard lock(waiters->mutex);
            waiters->fired = true;
            if (waiters->futures.empty()) return;
        }
        queue->post(std::make_unique<ResolveDisconnect>(waiters));
    });
    PyRef receive = make_boxed<AsgiReceive>(module_state().asgi.receive_type);
    AsgiReceive& r = unbox<AsgiReceive>(receive.get());
    r.body = std::move(body);
    r.feed = std::move(feed);
    r.channel = channel;
    r.waiters = std::move(waiters);
    r.queue = std::move(queue);
    // Made last: its release closes the channel, which must not happen
    // before a failure to start is recorded.
    PyRef send = make_boxed<AsgiSend>(module_state().asgi.send_type);
    AsgiSend& s = unbox<AsgiSend>(send.get());
    s.channel = std::move(channel);
    s.queue = std::move(send_queue);
    s.head_request = head_request;
    return {std::move(receive), std::move(send)};
}

std::pair<PyRef, PyRef> create_websocket_callables(std::shared_ptr<WebSocketReceiver> receiver,
                                                   std::shared_ptr<ResponseChannel> outgoing,
                                                   std::shared_ptr<LoopQueue> queue) {
    PyRef receive = make_boxed<AsgiReceive>(module_state().asgi.receive_type);
    AsgiReceive& r = unbox<AsgiReceive>(receive.get());
    r.websocket = std::move(receiver);
    PyRef send = make_boxed<AsgiSend>(module_state().asgi.send_type);
    AsgiSend& s = unbox<AsgiSend>(send.get());
    s.channel = std::move(outgoing);
    s.queue = std::move(queue);
    s.websocket = true;
    return {std::move(receive), std::move(send)};
}

void start_asgi_on_loop(const LoopContext& context, PyObject* app, PyObject* scope, PyObject* receive,
                        PyObject* send) {
    const AsgiState& st = module_state().asgi;
    PyObject* args[] = {scope, receive, send};
    PyRef coroutine = PyRef::check(PyObject_Vectorcall(app, args, 3, nullptr));
    // Started eagerly: the application runs at once, on this loop, inside a
    // real task (current_task() works), and a request that completes
    // without suspending costs no further loop iteration.
    PyObject* task_args[] = {coroutine.get(), context.loop.get(), Py_True};
    PyRef task = PyRef::check(PyObject_Vectorcall(st.task_type, task_args, 1, st.task_kwnames));
    PyRef done = PyRef::check(PyObject_CallMethodNoArgs(task.get(), st.str_done));
    if (done.get() == Py_True) {
        application_done(task.get(), send);
        return;
    }
    // The send object rides with the task, so that the task's end closes its
    // response even while a traceback keeps the object alive.
    check_status(PyDict_SetItem(context.live_tasks.get(), task.get(), send));
    PyRef added =
        PyRef::check(PyObject_CallMethodOneArg(task.get(), st.str_add_done_callback, context.forget_task.get()));
}

void disconnect_response(PyObject* send) noexcept {
    if (!send || !Py_IS_TYPE(send, module_state().asgi.send_type)) return;
    AsgiSend& s = unbox<AsgiSend>(send);
    if (!s.channel || s.websocket) return;
    // Whatever the response is (a HEAD's, one the connection had finished
    // early), nothing more of it goes anywhere.
    s.cut_off = true;
    // The connection's side is gone with the stopped runtime: nothing will
    // wake a consumer, and its frame is never resumed.
    s.channel->close_consumer_from_consumer();
}

void application_done(PyObject* task, PyObject* send) noexcept {
    const bool escaped = settle_task(task);
    // What the application left open ends with it: no start means 500 at
    // once (for a WebSocket too, whose handshake it never answered), an
    // unfinished body is cut short rather than completed, and an open
    // WebSocket is closed: with 1011 after an exception (1000 otherwise, by
    // its writer).
    if (send && Py_IS_TYPE(send, module_state().asgi.send_type)) {
        const AsgiSend& s = unbox<AsgiSend>(send);
        if (!s.channel) return;
        if (s.websocket && s.websocket_phase == WebSocketPhase::handshake) answer_unanswered_handshake(*s.channel);
        if (escaped && s.websocket && s.channel->has_start()) {
            (void)s.channel->push(quelm_channel::encode_close(1011));
            s.channel->finish_body();
        }
        s.channel->close_producer();
    }
}

}  // namespace quelm_binding
