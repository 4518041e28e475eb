/*
 * Builds the ASGI scope dict for one HTTP or WebSocket request from a ScopeInput, with the GIL
 * held. Keys and shared values such as the "asgi" dict contents come from the module state and are
 * stored borrowed, while every new value goes through set, which takes over the new reference.
 * Small helpers turn text into str or bytes, endpoints into (host, port) tuples and the request
 * head into a list of (lowercased name, value) byte pairs grouped by name. Any failed Python call
 * throws PythonError, and the partly built dict is released by its PyRef.
 */
#include "binding/asgi_scope.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <charconv>

#include "binding/module_state.hpp"
#include "router/path.hpp"

namespace quelm_binding {

namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
PyObject* bytes(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// PyRef::check takes ownership of the new reference, or throws when creation returned null.
// PyDict_SetItem adds its own reference, so the owned one is dropped on return.
void set(PyObject* dict, PyObject* key, PyObject* value) {
    PyRef owned = PyRef::check(value);
    check_status(PyDict_SetItem(dict, key, owned.get()));
}

void set_borrowed(PyObject* dict, PyObject* key, PyObject* value) { check_status(PyDict_SetItem(dict, key, value)); }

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

PyObject* address(const boost::asio::ip::tcp::endpoint& endpoint) {
    // Standard text form; IPv6 without brackets or scope id.
    auto ip = endpoint.address();
    std::string host;
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        // Clearing the scope id keeps the "%..." zone suffix out of the text form.
        v6.scope_id(0);
        host = v6.to_string();
    } else {
        host = dotted(ip.to_v4());
    }
    PyRef host_text = PyRef::check(text(host));
    PyRef port = PyRef::check(PyLong_FromUnsignedLong(endpoint.port()));
    // PyTuple_Pack takes its own references to both items. A null result is passed on to the
    // caller's PyRef::check.
    return PyTuple_Pack(2, host_text.get(), port.get());
}

PyObject* header_pair(std::string_view name, std::string_view value) {
    std::string lower(name);
    // Names are lowercased byte by byte, through unsigned char so bytes above 127 are valid input
    // to tolower. Values keep their received bytes.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PyRef n = PyRef::check(bytes(lower));
    PyRef v = PyRef::check(bytes(value));
    return PyTuple_Pack(2, n.get(), v.get());
}

// Names in order of first appearance, each name's values in received order.
PyObject* header_list(const quelm_core::RequestHead& head) {
    const std::size_t n = head.header_count();
    // Every header is emitted exactly once, so `out` ends at n and every preallocated slot is
    // filled. PyList_SET_ITEM steals each pair's reference.
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(n)));
    // Small inline marks: requests rarely carry more than a few dozen fields.
    std::vector<bool> emitted(n, false);
    Py_ssize_t out = 0;
    // For headers A:1, B:2, a:3, pass i=0 emits A:1 and then a:3 (a case-insensitive match at j=2)
    // and marks both. Pass i=1 emits B:2, and i=2 is skipped, giving A:1, a:3, B:2. Each pair
    // keeps its own name, lowercased. The work is quadratic in the header count.
    for (std::size_t i = 0; i < n; ++i) {
        if (emitted[i]) continue;
        const auto first = head.header(i);
        for (std::size_t j = i; j < n; ++j) {
            if (emitted[j]) continue;
            const auto field = head.header(j);
            if (j != i && !boost::beast::iequals(first.name, field.name)) continue;
            emitted[j] = true;
            PyList_SET_ITEM(list.get(), out++, PyRef::check(header_pair(field.name, field.value)).release());
        }
    }
    return list.release();
}

}  // namespace

// The http_version is "1.0" for http10, "2.0" for http2 and "1.1" otherwise. "method" is set only
// for HTTP, and "subprotocols" only for WebSocket, as an empty list.
PyRef build_asgi_scope(const ScopeInput& in) {
    const ModuleState& st = module_state();
    PyRef scope = PyRef::check(PyDict_New());
    set_borrowed(scope.get(), st.str_type, in.websocket ? st.str_websocket : st.str_http);
    PyRef asgi = PyRef::check(PyDict_New());
    set_borrowed(asgi.get(), st.str_version, st.str_3_0);
    set_borrowed(asgi.get(), st.str_spec_version, st.str_2_3);
    set_borrowed(scope.get(), st.str_asgi, asgi.get());
    set(scope.get(), st.str_http_version,
        text(in.version == HttpVersion::http10 ? "1.0" : in.version == HttpVersion::http2 ? "2.0" : "1.1"));
    if (!in.websocket) set(scope.get(), st.str_method, text(quelm_http::to_string(in.method)));
    set_borrowed(scope.get(), st.str_scheme, in.websocket ? st.str_ws : st.str_http);
    set(scope.get(), st.str_path, text(in.path));
    set(scope.get(), st.str_query_string, bytes(in.query));
    set_borrowed(scope.get(), st.str_root_path, st.str_empty);
    set(scope.get(), st.str_headers, header_list(in.head));
    if (in.server) set(scope.get(), st.str_server, address(*in.server));
    if (in.client) set(scope.get(), st.str_client, address(*in.client));
    PyRef params = PyRef::check(PyDict_New());
    // Parameter values are cut from the normalised path, not from the raw `path` stored under
    // "path".
    const std::string_view normalised = quelm_router::normalize_path(in.path);
    for (const auto& param : in.params) {
        PyRef name = PyRef::check(text(param.name));
        set(params.get(), name.get(), text(param.value(normalised)));
    }
    set_borrowed(scope.get(), st.str_path_params, params.get());
    if (in.websocket) set(scope.get(), st.str_subprotocols, PyList_New(0));
    return scope;
}

}  // namespace quelm_binding
