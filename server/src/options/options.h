// The settings record of kalvero-server: built once at start-up from the
// configuration file (or an empty document), the environment and the
// command line, then shared read-only by every part of the server.
#pragma once

#include "base/environment.h"
#include "rendezvous.pb.h"

#include <boost/system/result.hpp>
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvero_server {

// TLS mode of the PostgreSQL link.
enum class SslMode : std::uint8_t { Disable, Allow, Prefer, Require, VerifyCa };

const char* ssl_mode_name(SslMode mode);

// Punch type a peer is told to use, as on the wire.
using PunchType = qrt::PunchType;

// One listener.
struct ServerConfig {
    std::string listen;               // "/..." is a Unix socket, else host:port
    std::optional<std::string> key;   // TLS private key file
    std::optional<std::string> cert;  // TLS certificate file
    std::string webroot = "/var/lib/kalvero/certbot/webroot";  // ACME challenge files

    bool operator==(const ServerConfig&) const = default;
};

// The master of an instance that runs as a slave.
struct MasterServerConfig {
    std::string url;

    bool operator==(const MasterServerConfig&) const = default;
};

// A failure to read the record from a document. `line` is 0 when the
// document carries no position for the offending value.
struct OptionsError {
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // The message followed by where in the file it lies, when known.
    std::string to_string() const;
};

struct Options {
    // Member initialisers are the built-in defaults; `deserialize` puts the
    // environment's values over them for keys that the document lacks.
    std::string db_host = "localhost";
    std::string db_name = "kalvero";
    std::string db_user = "kalvero";
    std::string db_pass;  // no built-in password: set by the installation
    std::uint16_t db_port = 5432;
    std::size_t db_pool_size = 64;
    SslMode db_ssl_mode = SslMode::Disable;
    std::optional<std::string> db_ca_cert;
    std::string this_server = "localhost:443";
    std::string redis_server = "redis://localhost:32459";
    std::string ca_key = "/var/lib/kalvero/ca/CA.key";
    std::string ca_cert = "/var/lib/kalvero/ca/CA.pem";
    std::string log_level = "info";
    std::string version = "2.8.1705";
    std::optional<std::string> rendezvous_mode;
    std::vector<ServerConfig> server;
    std::optional<MasterServerConfig> master;
    std::string api_key;
    std::uint8_t trace = 0;
    std::int64_t max_session_duration = 7200;
    bool use_public_ip = false;
    std::optional<bool> conflict;
    std::optional<bool> hostname_as_id;
    bool use_geo_relay = false;
    std::uint64_t flush_interval = 60;  // seconds between status flushes
    std::uint64_t flush_batch = 1000;   // peer records per flush batch
    std::uint64_t cache_ttl = 300;      // seconds, for every cache that uses it
    bool cache_preload = false;
    bool keep_statuses = false;
    std::string geoip_db = "geolocation/SxGeoCity.dat";

    // Reads the record from the root table of a TOML document. Keys that
    // name no field are ignored; absent keys take their defaults, from the
    // environment where a variable stands for them.
    static boost::system::result<Options, OptionsError> deserialize(const toml::table& root,
                                                                    const Environment& env);

    // The punch type that `rendezvous_mode` forces, if any.
    std::optional<PunchType> punch_type() const;

    // One line for the log. Secrets never appear: passwords and keys show
    // as MASKED or EMPTY, and credentials inside URLs as MASKED.
    std::string fmt_debug() const;

    bool operator==(const Options&) const = default;
};

// `url` with the credentials it carries (user-info, pass/password query
// values) replaced by MASKED.
std::string mask_url_credentials(const std::string& url);

}  // namespace kalvero_server
