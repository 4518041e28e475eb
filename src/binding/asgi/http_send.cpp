#include "binding/asgi/http_send.hpp"

#include <utility>

#include "binding/asgi/callable_objects.hpp"
#include "binding/asgi/client_disconnected.hpp"
#include "binding/asgi/message_fields.hpp"
#include "binding/asgi/ready_awaitable.hpp"
#include "binding/module_state.hpp"

namespace quelm_binding {

namespace {

using quelm_channel::ResponseChannel;

PyObject* send_body(AsgiSend& s, PyObject* message) {
    const AsgiState& st = module_state().asgi;
    // The one copy of the application's bytes: the chunk moves on from here
    // to the socket as it is.
    quelm_base::Bytes chunk;
    if (PyObject* body = message_item(message, st.str_body)) chunk = bytes_field(body, "body");
    bool more = false;
    if (PyObject* more_body = message_item(message, st.str_more_body)) more = more_body == Py_True;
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
    return s.answer(pushed);
}

}  // namespace

PyObject* send_http(AsgiSend& s, std::string_view kind, PyObject* message) {
    if (s.cut_off) throw client_disconnected();
    if (kind == "http.response.start") {
        s.channel->send_start(read_response_start(message));
    } else if (kind == "http.response.body") {
        return send_body(s, message);
    }
    return ready_none();
}

}  // namespace quelm_binding
