// The per-user configuration record kept in Kalvero.toml, and its TOML form.
//
// Only `id` and `uuid` mean something to this system; every other key is read,
// kept and written back unchanged. Reading and writing never encipher or
// decipher anything: secrets are held in the form in which the file holds them.
// Finding, loading and storing the file: config_file.h.
#pragma once

#include "common_error.h"

#include <boost/system/result.hpp>
#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrt_common {

// A reading or writing error of the TOML form: one line of text.
class TomlError {
public:
    TomlError() = default;  // Result<T>::error() needs one
    static TomlError text(std::string message) {
        TomlError e;
        e.message_ = std::move(message);
        return e;
    }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};
[[noreturn]] void throw_exception_from_error(const TomlError& e, const boost::source_location& loc);

template <class T>
using TomlResult = boost::system::result<T, TomlError>;

enum class AuthScheme { Basic };

struct AuthHeader {
    AuthScheme scheme = AuthScheme::Basic;
    std::string login;
    std::string password;

    bool operator==(const AuthHeader&) const = default;
};

struct ServerAddr {
    std::string host;
    std::uint16_t port = 0;
    bool init = false;
    std::string access_token;

    bool operator==(const ServerAddr&) const = default;
};

// Fields in the order in which they are written.
struct Config {
    std::string id;
    std::string enc_id;
    std::string password;
    std::string master_key;
    std::string salt;
    bool use_random_uuid = false;
    std::vector<std::uint8_t> private_key;
    std::vector<std::uint8_t> certificate;
    std::string uuid;
    std::vector<std::vector<std::uint8_t>> roots;
    std::vector<std::string> saved_perms;
    std::string access_token;
    std::string temp_password;
    std::uint64_t current_server = 0;
    std::optional<AuthHeader> auth_header;
    std::vector<ServerAddr> servers;

    bool operator==(const Config&) const = default;

    // The record of a missing key everywhere: empty texts and lists, false,
    // 0, no auth_header. (`default` itself is a C++ keyword.)
    static Config default_config() { return Config{}; }

    // Reads a parsed document. Keys other than the record's are skipped; an
    // absent key takes its default. The first bad value ends the reading with
    // a one-line error ("invalid type: integer `5`, expected a string" ...).
    static TomlResult<Config> deserialize(const toml::table& root);

    // The whole document: the plain keys in order, then [auth_header], then
    // one [[servers]] section per server. Fails for a record with auth_header
    // and no servers, whose `servers = []` line would have to follow a table,
    // and for a text that is not valid UTF-8 (TOML can't hold it).
    static TomlResult<std::string> serialize(const Config& config);

    // The record stored in the user's configuration file (config_file.cpp):
    // never fails; problems are logged and the default record is used.
    static Config load();
    // Writes the record to the user's configuration file; a `Config` error on failure.
    static Result<void> store(const Config& config);
};

}  // namespace qrt_common
