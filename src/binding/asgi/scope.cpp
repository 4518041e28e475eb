#include "binding/asgi/scope.hpp"

#include <array>
#include <charconv>

#include "base/ascii.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "websocket/opening_handshake.hpp"

namespace quelm_binding {

namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
PyObject* bytes(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

void set(PyObject* dict, PyObject* key, PyObject* value) {
    PyRef owned = PyRef::check(value);
    check_status(PyDict_SetItem(dict, key, owned.get()));
}

void set_borrowed(PyObject* dict, PyObject* key, PyObject* value) { check_status(PyDict_SetItem(dict, key, value)); }

// The subprotocols the client offers, in order; an empty list without an
// offer.
PyObject* subprotocol_list(const quelm_core::RequestHead& head) {
    const auto names = quelm_websocket::offered_subprotocols(head);
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyRef::check(text(names[i])).release());
    }
    return list.release();
}

// What a WebSocket's server offers beyond the base protocol: the denial
// response (an HTTP answer in place of the accept). Made for each scope, as
// applications may edit what they are given.
PyObject* websocket_extensions(const AsgiState& st) {
    PyRef extensions = PyRef::check(PyDict_New());
    set(extensions.get(), st.str_websocket_http_response, PyDict_New());
    return extensions.release();
}

PyObject* make_template(const AsgiState& st, bool websocket) {
    PyRef dict = PyRef::check(PyDict_New());
    PyObject* keys_http[] = {st.str_type,       st.str_asgi,         st.str_http_version, st.str_method,
                             st.str_scheme,     st.str_path,         st.str_raw_path,     st.str_query_string,
                             st.str_root_path,  st.str_headers,      st.str_server,       st.str_client,
                             st.str_path_params};
    PyObject* keys_ws[] = {st.str_type,        st.str_asgi,    st.str_http_version, st.str_scheme,
                           st.str_path,        st.str_raw_path, st.str_query_string, st.str_root_path,
                           st.str_headers,     st.str_server,  st.str_client,       st.str_path_params,
                           st.str_subprotocols, st.str_extensions};
    const auto fill = [&](const auto& keys) {
        for (PyObject* key : keys) set_borrowed(dict.get(), key, Py_None);
    };
    if (websocket) {
        fill(keys_ws);
    } else {
        fill(keys_http);
    }
    return dict.release();
}

// Dotted decimal without the C library's formatted printing, which shows
// up per request otherwise (two addresses in every scope).
std::string dotted(const boost::asio::ip::address_v4& ip) {
    char buffer[16];
    char* out = buffer;
    auto bytes = ip.to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) *out++ = '.';
        out = std::to_chars(out, buffer + sizeof(buffer), static_cast<unsigned>(bytes[i])).ptr;
    }
    return std::string(buffer, out);
}

PyObject* host_text(const boost::asio::ip::address& ip) {
    // Standard text form; IPv6 without brackets or scope id.
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        return text(v6.to_string());
    }
    return text(dotted(ip.to_v4()));
}

// The last key seen on this loop thread and the object made for it: the
// same client host, and the same listening address, come back request
// after request. Kept for the thread's lifetime; deferred, as the thread
// no longer holds the GIL when its thread_locals are destroyed.
template <class Key, PyObject* (*make)(const Key&)>
PyObject* last_made(const Key& key) {
    thread_local Key last{};
    thread_local DeferredRef made;
    if (!made.get() || key != last) {
        made = DeferredRef(PyRef::check(make(key)));
        last = key;
    }
    return PyRef::borrow(made.get()).release();
}

PyObject* address(const boost::asio::ip::tcp::endpoint& endpoint) {
    PyRef host = PyRef::steal(last_made<boost::asio::ip::address, host_text>(endpoint.address()));
    PyRef port = PyRef::check(PyLong_FromUnsignedLong(endpoint.port()));
    return PyTuple_Pack(2, host.get(), port.get());
}

// The listening address is the same for every request: one tuple serves.
PyObject* server_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    return last_made<boost::asio::ip::tcp::endpoint, address>(endpoint);
}

PyObject* header_pair(std::string_view name, std::string_view value) {
    PyRef n = PyRef::check(bytes(quelm_base::to_lower_copy(name)));
    PyRef v = PyRef::check(bytes(value));
    return PyTuple_Pack(2, n.get(), v.get());
}

// Names in order of first appearance, each name's values in received order.
PyObject* header_list(const quelm_core::RequestHead& head) {
    const std::vector<std::uint32_t> order = head.grouped_by_name();
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(order.size())));
    Py_ssize_t out = 0;
    for (const std::uint32_t i : order) {
        const auto field = head.header(i);
        PyList_SET_ITEM(list.get(), out++, PyRef::check(header_pair(field.name, field.value)).release());
    }
    return list.release();
}

PyObject* path_params(const quelm_core::RequestRecord& request) {
    PyRef params = PyRef::check(PyDict_New());
    for (std::size_t i = 0; i < request.param_count(); ++i) {
        const quelm_core::PathParam param = request.param(i);
        PyRef name = PyRef::check(text(param.name));
        set(params.get(), name.get(), text(param.value));
    }
    return params.release();
}

// What a trusted proxy says the client and the scheme were; `scheme` and
// `client` are left as they are for what it does not say.
void apply_proxy_headers(const ScopeOptions& options, const quelm_core::RequestRecord& request, bool websocket,
                         PyObject* scope) {
    const AsgiState& st = module_state().asgi;
    // A Unix socket's peer is a local process allowed to open the socket
    // file: trusted like the loopback address.
    const bool unix_peer = request.transport() == quelm_core::TransportKind::unix_socket;
    if (!unix_peer && !options.trusted.trusts(request.peer().address())) return;
    const std::string forwarded_for = request.head().joined_values("x-forwarded-for");
    if (auto client = quelm_http::forwarded_client(forwarded_for, options.trusted)) {
        PyRef host = PyRef::check(text(*client));
        PyRef port = PyRef::check(PyLong_FromLong(0));
        set(scope, st.str_client, PyTuple_Pack(2, host.get(), port.get()));
    }
    const std::string forwarded_proto = request.head().joined_values("x-forwarded-proto");
    if (auto scheme = quelm_http::forwarded_scheme(forwarded_proto)) {
        const bool secure = *scheme == "https";
        const char* name = websocket ? (secure ? "wss" : "ws") : (secure ? "https" : "http");
        set(scope, st.str_scheme, PyUnicode_InternFromString(name));
    }
}

}  // namespace

void init_scope_templates(AsgiState& p) {
    const AsgiState& st = p;
    p.http_template = make_template(st, false);
    p.websocket_template = make_template(st, true);
    PyRef asgi = PyRef::check(PyDict_New());
    set_borrowed(asgi.get(), st.str_version, st.str_3_0);
    set_borrowed(asgi.get(), st.str_spec_version, st.str_2_3);
    p.asgi_template = asgi.release();
    p.http10 = PyRef::check(PyUnicode_InternFromString("1.0")).release();
    p.http11 = PyRef::check(PyUnicode_InternFromString("1.1")).release();
    for (std::size_t i = 0; i < p.methods.size(); ++i) {
        p.methods[i] = PyRef::check(PyUnicode_InternFromString(std::string(quelm_http::method_names[i]).c_str())).release();
    }
}

PyRef build_asgi_scope(const ScopeInput& in) {
    const AsgiState& st = module_state().asgi;
    const AsgiState& parts = st;
    const quelm_core::RequestRecord& request = in.request;
    PyRef scope = PyRef::check(PyDict_Copy(in.websocket ? parts.websocket_template : parts.http_template));
    set_borrowed(scope.get(), st.str_type, in.websocket ? st.str_websocket : st.str_http);
    set(scope.get(), st.str_asgi, PyDict_Copy(parts.asgi_template));
    set_borrowed(scope.get(), st.str_http_version, request.version() == 10 ? parts.http10 : parts.http11);
    if (!in.websocket && request.standard_method()) {
        set_borrowed(scope.get(), st.str_method, parts.methods[quelm_http::index_of(request.method())]);
    } else if (!in.websocket) {
        set(scope.get(), st.str_method, text(request.method_name()));
    }
    const bool secure = request.transport() == quelm_core::TransportKind::tls;
    set_borrowed(scope.get(), st.str_scheme,
                 in.websocket ? (secure ? st.str_wss : st.str_ws) : (secure ? st.str_https : st.str_http));
    // The record checked that the decoded path is UTF-8.
    set(scope.get(), st.str_path, text(request.path()));
    set(scope.get(), st.str_raw_path, bytes(request.raw_path()));
    set(scope.get(), st.str_query_string, bytes(request.query()));
    set_borrowed(scope.get(), st.str_root_path, st.str_empty);
    set(scope.get(), st.str_headers, header_list(request.head()));
    // Addresses that are unknown leave their keys out. Over a Unix socket
    // the server is (path, None) and the client None.
    if (request.transport() == quelm_core::TransportKind::unix_socket) {
        if (in.options && !in.options->unix_path.empty()) {
            PyRef path = PyRef::check(text(in.options->unix_path));
            set(scope.get(), st.str_server, PyTuple_Pack(2, path.get(), Py_None));
        } else {
            check_status(PyDict_DelItem(scope.get(), st.str_server));
        }
        set_borrowed(scope.get(), st.str_client, Py_None);
    } else {
        if (request.local()) {
            set(scope.get(), st.str_server, server_address(*request.local()));
        } else {
            check_status(PyDict_DelItem(scope.get(), st.str_server));
        }
        set(scope.get(), st.str_client, address(request.peer()));
    }
    set(scope.get(), st.str_path_params, path_params(request));
    if (in.websocket) {
        set(scope.get(), st.str_subprotocols, subprotocol_list(request.head()));
        set(scope.get(), st.str_extensions, websocket_extensions(st));
    }
    if (in.state) set(scope.get(), st.str_state, PyDict_Copy(in.state));
    if (in.options) {
        if (!in.options->root_path.empty()) set(scope.get(), st.str_root_path, text(in.options->root_path));
        if (in.options->proxy_headers) apply_proxy_headers(*in.options, request, in.websocket, scope.get());
    }
    return scope;
}

}  // namespace quelm_binding
