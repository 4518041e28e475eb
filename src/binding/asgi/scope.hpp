// The ASGI scope of one request, built from plain native request data.
#pragma once

#include "binding/toolkit/py_ref.hpp"
#include "core/request_record.hpp"
#include "http/forwarded.hpp"

#include <string>

namespace quelm_binding {

// What a run configures about every scope: the proxy headers it believes
// and the root path it reports.
struct ScopeOptions {
    // With it, X-Forwarded-For and X-Forwarded-Proto from a peer that
    // `trusted` lists set the scope's client and scheme.
    bool proxy_headers = false;
    quelm_http::TrustedProxies trusted;
    std::string root_path;
    // The path of the Unix socket served, reported as the scope's server.
    std::string unix_path;
};

struct ScopeInput {
    // Method, path (decoded and as sent), query, version, headers,
    // parameters and addresses.
    const quelm_core::RequestRecord& request;
    bool websocket;
    // The application's lifespan state, shallow-copied into the scope as
    // "state"; null leaves the key out.
    PyObject* state = nullptr;
    // Null: no proxy headers, an empty root path.
    const ScopeOptions* options = nullptr;
};

struct AsgiState;

// Makes the templates and values every scope shares; once, at import, after
// the interned strings, so no loop thread ever builds them while another
// waits. Throws PythonError.
void init_scope_templates(AsgiState& state);

// GIL held. Throws PythonError.
PyRef build_asgi_scope(const ScopeInput& input);

}  // namespace quelm_binding
