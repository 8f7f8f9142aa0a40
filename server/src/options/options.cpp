#include "options/options.h"

#include "base/decimal.h"
#include "common_error.h"
#include "stream/websocket.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>

namespace kalvero_server {
namespace {

template <class T>
using Read = boost::system::result<T, OptionsError>;

OptionsError error_at(const toml::node& node, std::string message) {
    const auto& where = node.source().begin;
    return OptionsError{std::move(message), where.line, where.column};
}

std::string float_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Keep a float recognisable as one: 1.0 and not 1.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// What a value of the document is, for the invalid-type texts.
std::string found_text(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + qrt_common::quoted_literal(node.as_string()->get());
        case toml::node_type::integer:
            return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        default: {
            std::ostringstream text;
            text << "datetime `";
            if (const auto* date = node.as_date()) text << date->get();
            if (const auto* time = node.as_time()) text << time->get();
            if (const auto* date_time = node.as_date_time()) text << date_time->get();
            text << "`";
            return text.str();
        }
    }
}

OptionsError invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(node, "invalid type: " + found_text(node) + ", expected " + std::string(expected));
}

Read<std::string> read_string(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        return Read<std::string>(boost::system::in_place_value, text->get());
    }
    return invalid_type(node, "a string");
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* flag = node.as_boolean()) return flag->get();
    return invalid_type(node, "a boolean");
}

// `type_name` is the expectation in errors: the short name of T.
template <class T>
std::function<Read<T>(const toml::node&)> integer_reader(const char* type_name) {
    return [type_name](const toml::node& node) -> Read<T> {
        const auto* integer = node.as_integer();
        if (integer == nullptr) return invalid_type(node, type_name);
        const std::int64_t value = integer->get();
        const bool below = std::is_unsigned_v<T> ? value < 0
                                                 : value < static_cast<std::int64_t>(
                                                               std::numeric_limits<T>::min());
        const bool above = value >= 0 && static_cast<std::uint64_t>(value) >
                                              static_cast<std::uint64_t>(
                                                  std::numeric_limits<T>::max());
        if (below || above) {
            return error_at(node, "invalid value: integer `" + std::to_string(value) +
                                      "`, expected " + type_name);
        }
        return static_cast<T>(value);
    };
}

constexpr SslMode all_ssl_modes[] = {SslMode::Disable, SslMode::Allow, SslMode::Prefer,
                                     SslMode::Require, SslMode::VerifyCa};

Read<SslMode> read_ssl_mode(const toml::node& node) {
    const auto* text = node.as_string();
    if (text == nullptr) return invalid_type(node, "enum SslMode");
    for (SslMode mode : all_ssl_modes) {
        if (text->get() == ssl_mode_name(mode)) return mode;
    }
    std::string message = "unknown variant `" + text->get() + "`, expected one of ";
    for (SslMode mode : all_ssl_modes) {
        if (mode != all_ssl_modes[0]) message += ", ";
        message += std::string("`") + ssl_mode_name(mode) + "`";
    }
    return error_at(node, std::move(message));
}

// How one key of a table is read into its record.
template <class Record>
struct Field {
    std::string_view key;
    std::function<std::optional<OptionsError>(Record&, const toml::node&)> read;
};

template <class T>
using Reader = std::function<Read<T>(const toml::node&)>;

// An optional member is read with the reader of the value it holds.
template <class T>
struct ReadAs {
    using type = T;
};
template <class T>
struct ReadAs<std::optional<T>> {
    using type = T;
};

template <class Record, class Member>
Field<Record> field(std::string_view key, Member Record::*member,
                    std::type_identity_t<Reader<typename ReadAs<Member>::type>> read) {
    return {key, [member, read](Record& record, const toml::node& node) -> std::optional<OptionsError> {
                auto value = read(node);
                if (!value) return value.error();
                record.*member = std::move(*value);
                return std::nullopt;
            }};
}

// The keys of a table in the order the document wrote them. A table built
// in memory has no positions; it keeps the table's own order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Reads the known keys of `table` into `record`, skipping the others, and
// checks that every key of `required` was there. Returns the keys read.
template <class Record>
Read<std::vector<std::string_view>> read_fields(const toml::table& table,
                                                const std::vector<Field<Record>>& fields,
                                                std::initializer_list<std::string_view> required,
                                                Record& record) {
    std::vector<std::string_view> present;
    for (const auto& [key, node] : in_document_order(table)) {
        auto known = std::find_if(fields.begin(), fields.end(),
                                  [&](const Field<Record>& f) { return f.key == key->str(); });
        if (known == fields.end()) continue;
        if (auto failure = known->read(record, *node)) return *failure;
        present.push_back(known->key);
    }
    for (std::string_view key : required) {
        if (std::find(present.begin(), present.end(), key) == present.end()) {
            return error_at(table, "missing field `" + std::string(key) + "`");
        }
    }
    return present;
}

Read<ServerConfig> read_server_entry(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return invalid_type(node, "struct ServerConfig");
    static const std::vector<Field<ServerConfig>> fields = {
        field("listen", &ServerConfig::listen, read_string),
        field("key", &ServerConfig::key, read_string),
        field("cert", &ServerConfig::cert, read_string),
        field("webroot", &ServerConfig::webroot, read_string),
    };
    ServerConfig entry;
    auto present = read_fields(*table, fields, {"listen"}, entry);
    if (!present) return present.error();
    return entry;
}

Read<std::vector<ServerConfig>> read_server_list(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) return invalid_type(node, "a sequence");
    std::vector<ServerConfig> list;
    for (const auto& element : *array) {
        auto entry = read_server_entry(element);
        if (!entry) return entry.error();
        list.push_back(std::move(*entry));
    }
    return list;
}

// Whether `host`, as a parsed URL gives it (IPv6 in brackets), names this
// machine.
bool is_loopback_host(std::string host) {
    if (host == "localhost") return true;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code not_address;
    const auto address = boost::asio::ip::make_address(host, not_address);
    if (not_address) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

Read<MasterServerConfig> read_master(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return invalid_type(node, "struct MasterServerConfig");
    static const std::vector<Field<MasterServerConfig>> fields = {
        field("url", &MasterServerConfig::url, read_string),
    };
    MasterServerConfig master;
    auto present = read_fields(*table, fields, {"url"}, master);
    if (!present) return present.error();
    // The link sends the API key as soon as it is connected: over ws:// the
    // key would cross the network in clear, so plain ws:// is taken only where
    // the traffic cannot leave the machine. Other unusable URLs are the link's
    // to report, at each attempt.
    const auto url = qrt_common::detail::parse_url(master.url);
    if (url && url->scheme == "ws" && !(url->host && is_loopback_host(*url->host))) {
        return error_at(*table->get("url"),
                        "invalid value: a ws:// master url would send the API key in clear; use wss:// "
                        "(ws:// only to localhost, 127.0.0.0/8 or ::1)");
    }
    return master;
}

const std::vector<Field<Options>>& option_fields() {
    static const std::vector<Field<Options>> fields = {
        field("db_host", &Options::db_host, read_string),
        field("db_name", &Options::db_name, read_string),
        field("db_user", &Options::db_user, read_string),
        field("db_pass", &Options::db_pass, read_string),
        field("db_port", &Options::db_port, integer_reader<std::uint16_t>("u16")),
        field("db_pool_size", &Options::db_pool_size, integer_reader<std::size_t>("usize")),
        field("db_ssl_mode", &Options::db_ssl_mode, read_ssl_mode),
        field("db_ca_cert", &Options::db_ca_cert, read_string),
        field("this_server", &Options::this_server, read_string),
        field("redis_server", &Options::redis_server, read_string),
        field("ca_key", &Options::ca_key, read_string),
        field("ca_cert", &Options::ca_cert, read_string),
        field("log_level", &Options::log_level, read_string),
        field("version", &Options::version, read_string),
        field("rendezvous_mode", &Options::rendezvous_mode, read_string),
        field("server", &Options::server, read_server_list),
        field("master", &Options::master, read_master),
        field("api_key", &Options::api_key, read_string),
        field("trace", &Options::trace, integer_reader<std::uint8_t>("u8")),
        field("max_session_duration", &Options::max_session_duration,
              integer_reader<std::int64_t>("i64")),
        field("use_public_ip", &Options::use_public_ip, read_bool),
        field("conflict", &Options::conflict, read_bool),
        field("hostname_as_id", &Options::hostname_as_id, read_bool),
        field("use_geo_relay", &Options::use_geo_relay, read_bool),
        field("flush_interval", &Options::flush_interval, integer_reader<std::uint64_t>("u64")),
        field("flush_batch", &Options::flush_batch, integer_reader<std::uint64_t>("u64")),
        field("cache_ttl", &Options::cache_ttl, integer_reader<std::uint64_t>("u64")),
        field("cache_preload", &Options::cache_preload, read_bool),
        field("keep_statuses", &Options::keep_statuses, read_bool),
        field("geoip_db", &Options::geoip_db, read_string),
    };
    return fields;
}

// Defaults that the environment gives, read only for absent keys.
void apply_environment_defaults(Options& options, const std::vector<std::string_view>& present,
                                const Environment& env) {
    auto absent = [&](std::string_view key) {
        return std::find(present.begin(), present.end(), key) == present.end();
    };
    auto text_default = [&](std::string_view key, const char* variable, std::string& member) {
        if (!absent(key)) return;
        if (auto value = environment_text(env, variable)) member = std::move(*value);
    };
    text_default("db_host", "POSTGRES_HOST", options.db_host);
    text_default("db_name", "POSTGRES_DB", options.db_name);
    text_default("db_user", "POSTGRES_USER", options.db_user);
    text_default("db_pass", "POSTGRES_PASSWORD", options.db_pass);
    if (absent("db_port")) {
        // A port that is no number leaves the built-in one, silently.
        if (auto text = environment_text(env, "POSTGRES_PORT")) {
            if (auto port = parse_unsigned_decimal<std::uint16_t>(*text)) options.db_port = *port;
        }
    }
    if (absent("db_ca_cert")) {
        if (auto value = environment_text(env, "POSTGRES_CA_FILE")) options.db_ca_cert = *value;
    }
    text_default("redis_server", "REDIS_URL", options.redis_server);
    text_default("version", "VERSION", options.version);
}

}  // namespace

const char* ssl_mode_name(SslMode mode) {
    switch (mode) {
        case SslMode::Disable:
            return "Disable";
        case SslMode::Allow:
            return "Allow";
        case SslMode::Prefer:
            return "Prefer";
        case SslMode::Require:
            return "Require";
        case SslMode::VerifyCa:
            return "VerifyCa";
    }
    return "Disable";
}

std::string OptionsError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

boost::system::result<Options, OptionsError> Options::deserialize(const toml::table& root,
                                                                  const Environment& env) {
    Options options;
    auto present = read_fields(root, option_fields(), {}, options);
    if (!present) return present.error();
    apply_environment_defaults(options, *present, env);
    return options;
}

std::optional<PunchType> Options::punch_type() const {
    if (!rendezvous_mode) return std::nullopt;
    if (*rendezvous_mode == "nat") return PunchType::NAT;
    if (*rendezvous_mode == "relay") return PunchType::RELAY;
    return PunchType::AUTO;
}

}  // namespace kalvero_server
