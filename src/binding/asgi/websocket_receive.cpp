/*
 * Turns the connection's queued events into results of the application's receive() futures, one
 * event per call, in call order. receive() returns a future already resolved when no earlier call
 * is still waiting and an event is queued. Otherwise it appends a pending future to waiting_.
 * wake() may run on any thread; it posts a ResolveReceives whose run calls resolve_waiting() on
 * the loop thread, pairing the front waiting future with the next event. Futures that are already
 * done are dropped by first_waiting() before they can take an event.
 */
#include "binding/asgi/websocket_receive.hpp"

#include "binding/module_state.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/locked_refs.hpp"

namespace quelm_binding {

namespace {

using quelm_channel::WebSocketEvent;

// check_status throws PythonError when PyDict_SetItem fails, so a half-filled dict never reaches
// the application.
void set_item(PyObject* dict, PyObject* key, PyObject* value) { check_status(PyDict_SetItem(dict, key, value)); }

// New dicts, keys in the order the application expects them.
PyRef event_dict(const WebSocketEvent& event) {
    const AsgiState& st = module_state().asgi;
    PyRef dict = PyRef::check(PyDict_New());
    const auto size = static_cast<Py_ssize_t>(event.data.size());
    switch (event.kind) {
        case WebSocketEvent::Kind::connect:
            set_item(dict.get(), st.str_type, st.str_websocket_connect);
            break;
        case WebSocketEvent::Kind::text: {
            // Beast has checked the UTF-8 of every text message.
            PyRef text = PyRef::check(PyUnicode_DecodeUTF8(event.data.data(), size, "replace"));
            set_item(dict.get(), st.str_type, st.str_websocket_receive);
            set_item(dict.get(), st.str_text, text.get());
            // The key is set to None rather than left out, so a text event's dict holds both keys,
            // just as a binary one does.
            set_item(dict.get(), st.str_bytes, Py_None);
            break;
        }
        case WebSocketEvent::Kind::binary: {
            PyRef bytes = PyRef::check(PyBytes_FromStringAndSize(event.data.data(), size));
            set_item(dict.get(), st.str_type, st.str_websocket_receive);
            set_item(dict.get(), st.str_text, Py_None);
            set_item(dict.get(), st.str_bytes, bytes.get());
            break;
        }
        case WebSocketEvent::Kind::disconnect: {
            PyRef code = PyRef::check(PyLong_FromLong(event.code));
            set_item(dict.get(), st.str_type, st.str_websocket_disconnect);
            set_item(dict.get(), st.str_code, code.get());
            break;
        }
    }
    return dict;
}

// A future of the running loop. receive() runs on a loop thread, whose
// loop is known without asking asyncio.
PyRef new_future() {
    const AsgiState& st = module_state().asgi;
    const std::shared_ptr<LoopQueue>& here = LoopQueue::current();
    // On a loop thread, LoopQueue::current() gives the loop directly. Elsewhere,
    // asyncio.get_running_loop() is asked, which raises if no loop runs.
    if (here && here->loop()) return PyRef::check(PyObject_CallMethodNoArgs(here->loop(), st.str_create_future));
    PyRef loop = PyRef::check(PyObject_CallMethod(asyncio_module(), "get_running_loop", nullptr));
    return PyRef::check(PyObject_CallMethodNoArgs(loop.get(), st.str_create_future));
}

// Any answer other than True, False included, counts as not done.
bool is_done(PyObject* future) {
    PyRef done = PyRef::check(PyObject_CallMethodNoArgs(future, module_state().asgi.str_done));
    return done.get() == Py_True;
}

// The work that wake() posts. Its shared_ptr keeps the receiver alive until the loop runs it.
class ResolveReceives final : public LoopWork {
public:
    explicit ResolveReceives(std::shared_ptr<WebSocketReceiver> receiver) : receiver_(std::move(receiver)) {}
    void run(const LoopContext&) noexcept override { receiver_->resolve_waiting(); }

private:
    std::shared_ptr<WebSocketReceiver> receiver_;
};

}  // namespace

// The lock is held only to read or erase waiting_, never across the done() call. front holds its
// own reference, so it stays valid once the lock is released.
PyRef WebSocketReceiver::first_waiting() {
    for (;;) {
        PyRef front;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) return {};
            front = PyRef::borrow(waiting_.front().get());
        }
        if (!is_done(front.get())) return front;
        std::lock_guard lock(mutex_);
        // The front may have changed while unlocked, so it is erased only if it is still the
        // future just checked.
        if (!waiting_.empty() && waiting_.front().get() == front.get()) waiting_.erase(waiting_.begin());
    }
}

PyRef WebSocketReceiver::receive() {
    // Behind a waiting call, a new one waits too: events go out in call
    // order.
    if (!first_waiting()) {
        if (auto event = events_->take()) {
            PyRef future = new_future();
            PyRef dict = event_dict(*event);
            // check throws if set_result fails. The returned value itself is not needed.
            PyRef set = PyRef::check(PyObject_CallMethodOneArg(future.get(), module_state().asgi.str_set_result, dict.get()));
            return future;
        }
    }
    PyRef future = new_future();
    std::lock_guard lock(mutex_);
    // Example: two calls with nothing queued leave futures A and B waiting. When two events
    // arrive, resolve_waiting gives the first event to A and the second to B.
    waiting_.push_back(DeferredRef(future));
    return future;
}

// shared_from_this needs the receiver to be owned by a shared_ptr.
void WebSocketReceiver::wake() { queue_->post(std::make_unique<ResolveReceives>(shared_from_this())); }

// An event is taken only once a live future is at the front, so no event is taken with no call
// left to receive it.
void WebSocketReceiver::resolve_waiting() noexcept {
    try {
        for (;;) {
            PyRef future = first_waiting();
            if (!future) return;
            // None yet: the queue marks us waiting, and the next push wakes us.
            auto event = events_->take();
            if (!event) return;
            {
                std::lock_guard lock(mutex_);
                // The future leaves waiting_ before set_result runs, so a failing set_result does
                // not leave it to take a later event.
                if (!waiting_.empty() && waiting_.front().get() == future.get()) waiting_.erase(waiting_.begin());
            }
            PyRef dict = event_dict(*event);
            PyRef set = PyRef::check(PyObject_CallMethodOneArg(future.get(), module_state().asgi.str_set_result, dict.get()));
        }
    } catch (...) {
        PyErr_Clear();
    }
}

void WebSocketReceiver::close() { events_->close_consumer(); }

// Reports each waiting future to the collector, under the same mutex the loop thread uses.
int WebSocketReceiver::traverse(visitproc visit, void* arg) {
    return traverse_locked(mutex_, waiting_, [](const DeferredRef& future) { return future.get(); }, visit, arg);
}

void WebSocketReceiver::clear() noexcept { clear_locked(mutex_, waiting_); }

}  // namespace quelm_binding
