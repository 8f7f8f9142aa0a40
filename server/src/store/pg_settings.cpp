#include "store/pg_settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kalvero_server {

namespace {

// The cipher list the database link would use if libpq took one.
constexpr const char* db_cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Keep-alive probes after 5 s idle, every 2 s, 3 unanswered ends the
// connection; and data left unacknowledged for 10 s ends it too. So the
// kernel notices a vanished host within seconds, idle or not (the system
// defaults take two hours, or many minutes of retransmissions).
constexpr const char* keepalive_idle_seconds = "5";
constexpr const char* keepalive_interval_seconds = "2";
constexpr const char* keepalive_count = "3";
constexpr const char* tcp_user_timeout_ms = "10000";

// A path that names no file and never can, /dev/null not being a directory.
// libpq takes a missing file as none: no client certificate, no revocation
// list, and under sslmode=require no root certificate, so no verification.
// An empty value would not do: libpq then falls back to ~/.postgresql/.
constexpr const char* no_file = "/dev/null/none";

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The certificates the context trusts from files, in PEM. OpenSSL reads its
// default file (SSL_CERT_FILE, else the system bundle) at once and its
// default directory only on demand; Debian keeps the same CAs in both, so
// the file stands for the system's store. Revocation lists loaded with them
// are left out: libpq checks none unless given a list of its own.
Result<std::string> trusted_pem(SSL_CTX* ctx) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out) return Error(openssl_error_text());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert && PEM_write_bio_X509(out.get(), cert) != 1) return Error(openssl_error_text());
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    std::string pem;
    if (size > 0) pem.assign(data, static_cast<std::size_t>(size));
    return Result<std::string>(boost::system::in_place_value, std::move(pem));
}

// VerifyCa's CAs: the system's, plus db_ca_cert's when it is set (libpq 15
// would take the file instead of the system's, not beside them).
Result<std::shared_ptr<const MemoryFile>> load_trusted_cas(SSL_CTX* ctx, const Options& options) {
    if (options.db_ca_cert && SSL_CTX_load_verify_locations(ctx, options.db_ca_cert->c_str(), nullptr) != 1) {
        return Error(openssl_error_text());
    }
    auto pem = trusted_pem(ctx);
    if (!pem) return pem.error();
    return MemoryFile::create("kalvero-db-trusted-cas", *pem);
}

}  // namespace

MemoryFile::MemoryFile(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}

MemoryFile::~MemoryFile() { ::close(fd_); }

Result<std::shared_ptr<const MemoryFile>> MemoryFile::create(const char* name, std::string_view bytes) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return Error::os("memfd_create", errno);
    std::shared_ptr<const MemoryFile> file(new MemoryFile(fd));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os("writing an in-memory file", errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sealed, the content is what we wrote for as long as the file lives.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return Error::os("sealing an in-memory file", errno);
    }
    // Without /proc the path leads nowhere; better to learn it here than at
    // every connection.
    if (::access(file->path().c_str(), R_OK) != 0) return Error::os("opening " + file->path(), errno);
    return file;
}

Result<PgSettings> make_pg_settings(const Options& options) {
    PgSettings s;
    s.host = options.db_host;
    s.port = options.db_port;
    s.dbname = options.db_name;
    s.user = options.db_user;
    s.password = options.db_pass;
    s.ssl_mode = options.db_ssl_mode;

    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), db_cipher_list) != 1) {
        return Error(openssl_error_text());
    }
    if (s.ssl_mode == SslMode::VerifyCa) {
        auto cas = load_trusted_cas(ctx.get(), options);
        if (!cas) return std::move(cas).error().context("Loading trusted DB cert");
        s.trusted_cas = std::move(*cas);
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
        {"keepalives_interval", keepalive_interval_seconds},
        {"keepalives_count", keepalive_count},
        {"tcp_user_timeout", tcp_user_timeout_ms},
    };
    switch (s.ssl_mode) {
        case SslMode::Disable: p.emplace_back("sslmode", "disable"); break;
        // libpq's "allow" tries plain first; both modes here mean TLS when
        // the server agrees, without checking its certificate.
        case SslMode::Allow:
        case SslMode::Prefer: p.emplace_back("sslmode", "prefer"); break;
        case SslMode::Require: p.emplace_back("sslmode", "require"); break;
        // The certificate must chain to a trusted CA and name db_host.
        case SslMode::VerifyCa: p.emplace_back("sslmode", "verify-full"); break;
    }
    // Left unset, these name files in ~/.postgresql/ of the account the
    // server runs as, none of which is this server's configuration: a
    // root.crt there would make "require" verify against it and "prefer"
    // retry in plain TCP when that fails, a root.crl would have to cover our
    // CAs, and a client certificate would be offered to the server.
    p.emplace_back("sslrootcert", s.trusted_cas ? s.trusted_cas->path() : no_file);
    p.emplace_back("sslcrl", no_file);
    p.emplace_back("sslcert", no_file);
    p.emplace_back("sslkey", no_file);
    return p;
}

}  // namespace kalvero_server
