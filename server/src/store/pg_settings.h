// How the store reaches PostgreSQL: the connection settings taken from the
// database options, with the TLS mode turned into libpq's terms.
//
// libpq does its own TLS with its own OpenSSL context; it cannot take one of
// ours, nor a cipher list. The context made here checks, once at start-up,
// that OpenSSL works and that the trusted-CA file of VerifyCa loads, so a
// bad file fails start-up instead of every connection.
#pragma once

#include "base/error.h"
#include "options/options.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kalvero_server {

struct PgSettings {
    std::string host;
    std::uint16_t port = 5432;
    std::string dbname;
    std::string user;
    std::string password;
    SslMode ssl_mode = SslMode::Disable;
    // VerifyCa only: the file of trusted CA certificates handed to libpq.
    std::string root_cert_file;
};

// Fails with OpenSSL's error when no TLS client context can be made, and
// with "Loading trusted DB cert" when VerifyCa's CA file does not load.
Result<PgSettings> make_pg_settings(const Options& options);

// libpq's keywords and values for one connection attempt. `addresses` are
// the resolved addresses of the host, tried in turn; the host name is kept
// for certificate checks and server name indication.
std::vector<std::pair<std::string, std::string>> pg_connect_params(const PgSettings& settings,
                                                                   const std::vector<std::string>& addresses);

}  // namespace kalvero_server
