#include "binding/asgi/http_receive.hpp"

#include "binding/asgi/callable_objects.hpp"
#include "binding/asgi/ready_awaitable.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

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

}  // namespace

PyObject* receive_http(AsgiReceive& r) {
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
    PyRef future = PyRef::check(PyObject_CallMethod(running_loop().get(), "create_future", nullptr));
    if (r.waiters->add(future)) return future.release();
    return disconnect_ready();
}

}  // namespace quelm_binding
