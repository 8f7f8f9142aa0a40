// How the store reaches PostgreSQL: the connection settings taken from the
// database options, with the TLS mode turned into libpq's terms.
//
// libpq does its own TLS with its own OpenSSL context; it cannot take one of
// ours, nor a cipher list, and libpq 15 trusts exactly one file of CAs. The
// context made here checks, once at start-up, that OpenSSL works and loads
// the CAs VerifyCa trusts (the system's and db_ca_cert's), which then go to
// libpq as one file of this process's own. Whatever libpq would read from
// the home directory of the account the server runs as is switched off.
#pragma once

#include "base/error.h"
#include "options/options.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero_server {

// A read-only file that lives in this process's memory only (memfd), named
// by /proc/self/fd/N while the object exists. Nothing reaches the disk, so
// nothing is left behind however the process ends, no writable directory is
// needed, and no other account can read it or put a file in its place.
class MemoryFile {
public:
    static Result<std::shared_ptr<const MemoryFile>> create(const char* name, std::string_view bytes);
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    const std::string& path() const { return path_; }

private:
    explicit MemoryFile(int fd);

    int fd_;
    std::string path_;
};

struct PgSettings {
    std::string host;
    std::uint16_t port = 5432;
    std::string dbname;
    std::string user;
    std::string password;
    SslMode ssl_mode = SslMode::Disable;
    // VerifyCa only: the trusted CA certificates handed to libpq, shared by
    // every copy of the settings and alive as long as the last one.
    std::shared_ptr<const MemoryFile> trusted_cas;
    // Client-side deadlines: a silent host (packets dropped, no reset) must
    // fail the call waiting on it, not hold it until the kernel gives up.
    // One for opening a connection (resolving aside), and the longest a
    // statement may wait on the server between its sending and its last
    // result without any of it arriving; a connection that misses one is
    // dropped, since what it was doing is unknown.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds statement_timeout{std::chrono::seconds(10)};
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
