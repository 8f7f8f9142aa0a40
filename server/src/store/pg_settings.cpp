#include "store/pg_settings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace kalvero_server {

namespace {

// The cipher list the database link would use if libpq took one.
constexpr const char* db_cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Keep-alive probes start after two hours idle, the system default.
constexpr const char* keepalive_idle_seconds = "7200";

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

Result<PgSettings> make_pg_settings(const Options& options) {
    PgSettings s;
    s.host = options.db_host;
    s.port = options.db_port;
    s.dbname = options.db_name;
    s.user = options.db_user;
    s.password = options.db_pass;
    s.ssl_mode = options.db_ssl_mode;

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), db_cipher_list) != 1) {
        return Error(openssl_error_text());
    }
    if (s.ssl_mode == SslMode::VerifyCa) {
        if (options.db_ca_cert) {
            if (SSL_CTX_load_verify_locations(ctx.get(), options.db_ca_cert->c_str(), nullptr) != 1) {
                return Error(openssl_error_text()).context("Loading trusted DB cert");
            }
            s.root_cert_file = *options.db_ca_cert;
        } else {
            // libpq 15 has no "system" root store; OpenSSL's default bundle is it.
            s.root_cert_file = X509_get_default_cert_file();
        }
    }
    return s;
}

std::vector<std::pair<std::string, std::string>> pg_connect_params(const PgSettings& s,
                                                                   const std::vector<std::string>& addresses) {
    // libpq takes parallel comma-separated lists; with hostaddr given it does
    // no name lookup of its own (that would block the thread).
    std::string hosts, hostaddrs;
    for (const auto& a : addresses) {
        if (!hostaddrs.empty()) {
            hosts += ',';
            hostaddrs += ',';
        }
        hosts += s.host;
        hostaddrs += a;
    }
    std::vector<std::pair<std::string, std::string>> p = {
        {"host", hosts},
        {"hostaddr", hostaddrs},
        {"port", std::to_string(s.port)},
        {"dbname", s.dbname},
        {"user", s.user},
        {"password", s.password},
        {"client_encoding", "UTF8"},
        {"keepalives", "1"},
        {"keepalives_idle", keepalive_idle_seconds},
    };
    switch (s.ssl_mode) {
        case SslMode::Disable: p.emplace_back("sslmode", "disable"); break;
        // libpq's "allow" tries plain first; both modes here mean TLS when
        // the server agrees, without checking its certificate.
        case SslMode::Allow:
        case SslMode::Prefer: p.emplace_back("sslmode", "prefer"); break;
        case SslMode::Require: p.emplace_back("sslmode", "require"); break;
        case SslMode::VerifyCa:
            // The certificate must chain to a trusted CA and name db_host.
            p.emplace_back("sslmode", "verify-full");
            p.emplace_back("sslrootcert", s.root_cert_file);
            break;
    }
    return p;
}

}  // namespace kalvero_server
