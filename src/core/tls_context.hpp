// The server's TLS context: certificate chain and private key from PEM
// files, loaded once per run and shared by every TLS connection.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace quelm_core {

struct TlsFiles {
    std::string certfile;  // the certificate chain, leaf first
    std::string keyfile;   // the private key; empty: it is in certfile
};

// The context, or why the files could not be used, in one line naming the
// file that failed.
quelm_base::Result<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_context(const TlsFiles& files);

}  // namespace quelm_core
