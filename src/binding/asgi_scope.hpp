// The ASGI scope of one request, built from plain native request data.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_ref.hpp"
#include "core/request.hpp"
#include "http/method.hpp"
#include "router/params.hpp"

namespace quelm_binding {

enum class HttpVersion { http10, http11, http2 };

struct ScopeInput {
    quelm_http::Method method;
    std::string_view path;   // raw, undecoded
    std::string_view query;  // after the first '?'
    const quelm_core::RequestHead& head;  // headers as received
    std::optional<boost::asio::ip::tcp::endpoint> client;
    std::optional<boost::asio::ip::tcp::endpoint> server;
    HttpVersion version;
    const quelm_router::Params& params;
    bool websocket;
    // The application's lifespan state, shallow-copied into the scope as
    // "state"; null leaves the key out.
    PyObject* state = nullptr;
};

// Makes the objects every scope shares; once, at import, after the
// interned strings. Throws PythonError.
void create_scope_parts();

// GIL held. Throws PythonError.
PyRef build_asgi_scope(const ScopeInput& input);

}  // namespace quelm_binding
