#include "binding/asgi/websocket_send.hpp"

#include <cstdint>
#include <string>

#include "binding/asgi/callable_objects.hpp"
#include "binding/asgi/client_disconnected.hpp"
#include "binding/asgi/message_fields.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/websocket_messages.hpp"
#include "http/status.hpp"

namespace quelm_binding {

namespace {

using quelm_channel::OutgoingKind;
using quelm_channel::ResponseChannel;
using quelm_channel::ResponseStart;

// The refusal a close before the accept asks for: 403, nothing else said.
constexpr std::uint16_t refused_status = 403;
// The answer for an application that ended without answering.
constexpr std::uint16_t failed_status = 500;
constexpr std::string_view failed_body = "Internal Server Error";
constexpr std::string_view failed_content_type = "text/plain; charset=utf-8";

constexpr std::string_view accept_type = "websocket.accept";
constexpr std::string_view send_type = "websocket.send";
constexpr std::string_view close_type = "websocket.close";
constexpr std::string_view denial_start_type = "websocket.http.response.start";
constexpr std::string_view denial_body_type = "websocket.http.response.body";

// A borrowed value, or null when the key is missing or reading it failed.
PyObject* value_of(PyObject* message, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(message, key);
    if (!value) PyErr_Clear();
    return value;
}

// A send's "text": a str, whose UTF-8 form goes out. A str with lone
// surrogates has none and raises UnicodeEncodeError, as str.encode() does.
quelm_base::Bytes text_chunk(PyObject* text) {
    if (!PyUnicode_Check(text)) {
        throw raise(PyExc_TypeError,
                    "websocket.send's 'text' must be str, not '" + std::string(type_name(text)) + "'");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw PythonError{};
    return quelm_channel::encode_outgoing(OutgoingKind::text, std::string_view(utf8, static_cast<std::size_t>(size)));
}

constexpr std::string_view bytes_expected =
    "websocket.send's 'bytes' must be bytes, a bytearray or a list of integers 0..255";

// A list of integers 0..255, as bytes.
std::string list_of_byte_values(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Held: the repr below may run code that changes the list.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        int overflow = 0;
        const long value = PyLong_Check(item.get()) ? PyLong_AsLongAndOverflow(item.get(), &overflow) : -1;
        if (!PyLong_Check(item.get()) || overflow != 0 || value < 0 || value > 255) {
            PyErr_Clear();
            PyRef shown = PyRef::check(PyObject_Repr(item.get()));
            throw raise(PyExc_TypeError, std::string(bytes_expected) + ", not a list holding " +
                                             std::string(to_str(shown.get(), "bytes")) + " at " + std::to_string(i));
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// A send's "bytes", as a binary frame.
quelm_base::Bytes binary_chunk(PyObject* data) {
    if (PyBytes_Check(data)) {
        return quelm_channel::encode_outgoing(
            OutgoingKind::binary, std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
    }
    if (PyByteArray_Check(data)) {
        return quelm_channel::encode_outgoing(
            OutgoingKind::binary,
            std::string_view(PyByteArray_AS_STRING(data), static_cast<std::size_t>(PyByteArray_GET_SIZE(data))));
    }
    if (PyList_Check(data)) return quelm_channel::encode_outgoing(OutgoingKind::binary, list_of_byte_values(data));
    throw raise(PyExc_TypeError, std::string(bytes_expected) + ", not '" + std::string(type_name(data)) + "'");
}

PythonError out_of_turn(std::string_view expected, std::string_view kind) {
    return raise(PyExc_RuntimeError,
                 "Expected ASGI message " + std::string(expected) + ", but got '" + std::string(kind) + "'.");
}

// The 101's headers: the chosen subprotocol, then the application's own.
ResponseStart accept_start(PyObject* message) {
    const AsgiState& st = module_state().asgi;
    ResponseStart start{101, {}};
    PyObject* subprotocol = message_item(message, st.str_subprotocol);
    if (subprotocol && PyUnicode_Check(subprotocol)) {
        start.headers.emplace_back("sec-websocket-protocol", std::string(to_str(subprotocol, "subprotocol")));
    }
    if (PyObject* headers = message_item(message, st.str_headers); headers && headers != Py_None) {
        append_headers(headers, start.headers);
    }
    return start;
}

// The denial's start: any final status (a 1xx, the 101 above all, would
// not end the handshake) and the application's headers.
ResponseStart denial_start(PyObject* message) {
    ResponseStart start = read_response_start(message);
    if (start.status < 200 || !quelm_http::is_valid_status(start.status)) {
        throw raise(PyExc_RuntimeError, "Invalid HTTP status code " + std::to_string(start.status) +
                                            " in websocket.http.response.start.");
    }
    return start;
}

WebSocketSendStep denial_body(WebSocketPhase& phase, PyObject* message) {
    const AsgiState& st = module_state().asgi;
    WebSocketSendStep step;
    if (PyObject* body = message_item(message, st.str_body)) {
        if (!PyBytes_Check(body)) {
            throw raise(PyExc_TypeError, "body must be bytes, not '" + std::string(type_name(body)) + "'");
        }
        if (PyBytes_GET_SIZE(body) > 0) {
            step.chunk = quelm_base::Bytes(
                std::string(PyBytes_AS_STRING(body), static_cast<std::size_t>(PyBytes_GET_SIZE(body))));
        }
    }
    PyObject* more_body = message_item(message, st.str_more_body);
    step.ends = !(more_body && PyObject_IsTrue(more_body) == 1);
    if (PyErr_Occurred()) throw PythonError{};
    if (step.ends) phase = WebSocketPhase::refused;
    return step;
}

}  // namespace

WebSocketSendStep websocket_send_step(WebSocketPhase& phase, std::string_view kind, PyObject* message) {
    WebSocketSendStep step;
    switch (phase) {
        case WebSocketPhase::handshake:
            if (kind == accept_type) {
                step.start = accept_start(message);
                phase = WebSocketPhase::accepted;
            } else if (kind == close_type) {
                // Refused at once, whatever the application does next.
                step.start = ResponseStart{refused_status, {{"content-length", "0"}}};
                step.ends = true;
                phase = WebSocketPhase::refused;
            } else if (kind == denial_start_type) {
                step.start = denial_start(message);
                phase = WebSocketPhase::denying;
            } else {
                throw out_of_turn("'websocket.accept', 'websocket.close' or 'websocket.http.response.start'", kind);
            }
            break;
        case WebSocketPhase::accepted:
            if (kind == send_type) {
                step.chunk = websocket_send_chunk(message);
            } else if (kind == close_type) {
                step.chunk = websocket_close_chunk(message);
                // Nothing goes out after a close.
                step.ends = step.chunk.has_value();
            } else {
                throw out_of_turn("'websocket.send' or 'websocket.close'", kind);
            }
            break;
        case WebSocketPhase::denying:
            if (kind != denial_body_type) throw out_of_turn("'websocket.http.response.body'", kind);
            step = denial_body(phase, message);
            break;
        case WebSocketPhase::refused:
            break;
    }
    return step;
}

void answer_unanswered_handshake(quelm_channel::ResponseChannel& outgoing) {
    ResponseStart start{failed_status,
                        {{"content-type", std::string(failed_content_type)},
                         {"content-length", std::to_string(failed_body.size())}}};
    if (!outgoing.send_start(std::move(start))) return;
    (void)outgoing.push(quelm_base::Bytes::borrow(failed_body));
    outgoing.finish_body();
}

quelm_base::Bytes websocket_send_chunk(PyObject* message) {
    const AsgiState& st = module_state().asgi;
    PyObject* text = message_item(message, st.str_text);
    if (text && text != Py_None) return text_chunk(text);
    PyObject* data = message_item(message, st.str_bytes);
    if (data && data != Py_None) return binary_chunk(data);
    throw raise(PyExc_TypeError, "websocket.send needs 'text' (str) or 'bytes' (bytes), but both are missing or None");
}

// The close's "reason" as UTF-8; empty when it is missing, not a str, or
// has no UTF-8 form.
std::string_view close_reason(PyObject* message) {
    PyObject* reason = value_of(message, module_state().asgi.str_reason);
    if (!reason || !PyUnicode_Check(reason)) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(reason, &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<quelm_base::Bytes> websocket_close_chunk(PyObject* message) {
    PyObject* code = value_of(message, module_state().asgi.str_code);
    // A close without a code (or with None) is the normal closure.
    std::uint16_t value = 1000;
    if (code && PyLong_Check(code)) {
        int overflow = 0;
        const long read = PyLong_AsLongAndOverflow(code, &overflow);
        if (overflow == 0 && read >= 0 && read <= 0xffff) value = static_cast<std::uint16_t>(read);
    }
    PyErr_Clear();
    return quelm_channel::encode_close(value, close_reason(message));
}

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
    return s.answer(pushed);
}

}  // namespace quelm_binding
