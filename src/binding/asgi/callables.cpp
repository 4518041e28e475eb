#include "binding/asgi/callables.hpp"

#include <utility>

#include "binding/asgi/callable_objects.hpp"
#include "binding/asgi/http_receive.hpp"
#include "binding/asgi/http_send.hpp"
#include "binding/asgi/message_fields.hpp"
#include "binding/asgi/task_outcome.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "channel/websocket_messages.hpp"

namespace quelm_binding {

using quelm_channel::ResponseChannel;

PyObject* receive_vectorcall(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
            throw raise(PyExc_TypeError, "receive() takes no arguments");
        }
        AsgiReceive& r = unbox<AsgiReceive>(self);
        if (r.websocket) return r.websocket->receive().release();
        return receive_http(r);
    });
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
        PyObject* type = message_item(message, module_state().asgi.str_type);
        if (!type) throw raise(PyExc_ValueError, "Missing 'type' in ASGI message");
        std::string_view kind = to_str(type, "type");
        AsgiSend& s = unbox<AsgiSend>(self);
        if (s.websocket) return send_websocket(s, kind, message);
        return send_http(s, kind, message);
    });
}

namespace {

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

PyTypeObject* create_receive_type(PyObject* module) { return create_heap_type(module, &receive_spec); }

PyTypeObject* create_send_type(PyObject* module) { return create_heap_type(module, &send_spec); }

std::pair<PyRef, PyRef> create_asgi_callables(std::string body, std::shared_ptr<ResponseChannel> channel,
                                              std::shared_ptr<LoopQueue> queue, bool head_request,
                                              std::shared_ptr<BodyFeed> feed) {
    PyRef receive = make_boxed<AsgiReceive>(module_state().asgi.receive_type);
    AsgiReceive& r = unbox<AsgiReceive>(receive.get());
    r.waiters = DisconnectWaiters::watch(*channel, queue, feed);
    r.body = std::move(body);
    r.feed = std::move(feed);
    r.channel = channel;
    r.queue = queue;
    // Made last: its release closes the channel, which must not happen
    // before a failure to start is recorded.
    PyRef send = make_boxed<AsgiSend>(module_state().asgi.send_type);
    AsgiSend& s = unbox<AsgiSend>(send.get());
    s.channel = std::move(channel);
    s.queue = std::move(queue);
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
