/*
 * Builds a server TLS context from PEM files: it sets the protocol and option limits, loads the
 * certificate chain, then the private key, and checks that the two match. Each step stops at the
 * first failure and returns a message naming the file and the system's error text.
 */
#include "core/tls_context.hpp"

namespace quelm_core {

namespace ssl = boost::asio::ssl;

quelm_base::Result<std::shared_ptr<ssl::context>, std::string> load_tls_context(const TlsFiles& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // TLS 1.2 and later only; no compression, no renegotiation by the client.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                         SSL_OP_NO_RENEGOTIATION);
    // An encrypted key fails to load rather than prompting on the terminal.
    context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code ec;
    context->use_certificate_chain_file(files.certfile, ec);
    if (ec) return quelm_base::Err{"cannot load the TLS certificate " + files.certfile + ": " + ec.message()};
    // An empty keyfile means the key is read from the certificate file, so a single PEM file
    // holding both works.
    const std::string& keyfile = files.keyfile.empty() ? files.certfile : files.keyfile;
    context->use_private_key_file(keyfile, ssl::context::pem, ec);
    if (ec) return quelm_base::Err{"cannot load the TLS private key " + keyfile + ": " + ec.message()};
    // Rejects a key that does not belong to the loaded certificate before any client connects.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        return quelm_base::Err{"the TLS private key " + keyfile + " does not match the certificate " + files.certfile};
    }
    return context;
}

}  // namespace quelm_core
