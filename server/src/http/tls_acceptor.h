// The TLS server context of a listener.
#pragma once

#include "common_error.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace kalvero_server {

// TLS 1.0 to 1.2 with the intermediate cipher profile (no DSS), server cipher
// order, no compression, ffdhe2048 for DHE, no client certificates, no ALPN.
// The chain certificates are sent after the certificate, in order. Fails when
// the key does not match the certificate.
qrt_common::Result<std::shared_ptr<boost::asio::ssl::context>> create_tls_acceptor(
    EVP_PKEY* key, X509* cert, const std::vector<X509*>& chain);

}  // namespace kalvero_server
