#include "config/config.h"

#include "unicode_text.h"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qrt_common {

void throw_exception_from_error(const TomlError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message()), loc);
}

namespace {

// ---- reading ---------------------------------------------------------------

// What was found, in the words of the error texts.
std::string found(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::floating_point: {
            double v = node.as_floating_point()->get();
            std::string text = std::isnan(v) ? "NaN" : std::isinf(v) ? (v < 0 ? "-inf" : "inf") : fmt::format("{}", v);
            if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case toml::node_type::string: return "string " + quoted_literal(node.as_string()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables and date-times
    }
}

TomlError invalid_type(const toml::node& node, std::string_view expected) {
    return TomlError::text(fmt::format("invalid type: {}, expected {}", found(node), expected));
}

TomlError invalid_value(const toml::node& node, std::string_view expected) {
    return TomlError::text(fmt::format("invalid value: {}, expected {}", found(node), expected));
}

TomlError missing_field(std::string_view key) { return TomlError::text(fmt::format("missing field `{}`", key)); }

// The keys of a table in the order in which they stand in the document, so
// that the first error reported is the first one a reader of the file meets.
std::vector<std::pair<std::string_view, const toml::node*>> keys_in_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> keys;
    for (auto&& [key, node] : table) keys.emplace_back(&key, &node);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    std::vector<std::pair<std::string_view, const toml::node*>> out;
    for (const auto& [key, node] : keys) out.emplace_back(key->str(), node);
    return out;
}

TomlResult<std::string> read_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return invalid_type(node, "a string");
}

TomlResult<bool> read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return invalid_type(node, "a boolean");
}

TomlResult<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max, std::string_view expected) {
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, expected);
    std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return invalid_value(node, expected);
    return static_cast<std::uint64_t>(v);
}

TomlResult<std::vector<std::uint8_t>> read_bytes(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        auto byte = read_unsigned(element, 255, "u8");
        if (!byte) return byte.error();
        out.push_back(static_cast<std::uint8_t>(*byte));
    }
    return out;
}

template <class T, class Reader>
TomlResult<std::vector<T>> read_list(const toml::node& node, Reader read) {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        auto value = read(element);
        if (!value) return value.error();
        out.push_back(std::move(*value));
    }
    return out;
}

TomlResult<AuthScheme> read_scheme(const toml::node& node) {
    auto member = [](std::string_view name) -> TomlResult<AuthScheme> {
        if (name == "Basic") return AuthScheme::Basic;
        return TomlError::text(fmt::format("unknown variant `{}`, expected `Basic`", name));
    };
    if (const auto* s = node.as_string()) return member(s->get());
    if (const auto* t = node.as_table()) {
        if (t->size() != 1) return TomlError::text("enum table must contain exactly one table");
        return member(t->begin()->first.str());
    }
    return invalid_type(node, "enum AuthScheme");
}

TomlResult<AuthHeader> read_auth_header(const toml::node& node) {
    constexpr std::string_view expected_array = "struct AuthHeader with 3 elements";
    AuthHeader header;
    if (const auto* array = node.as_array()) {
        if (array->size() != 3) {
            return TomlError::text(fmt::format("invalid length {}, expected {}", array->size(), expected_array));
        }
        auto scheme = read_scheme(*array->get(0));
        if (!scheme) return scheme.error();
        auto login = read_string(*array->get(1));
        if (!login) return login.error();
        auto password = read_string(*array->get(2));
        if (!password) return password.error();
        return AuthHeader{*scheme, std::move(*login), std::move(*password)};
    }
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct AuthHeader");
    bool has_scheme = false, has_login = false, has_password = false;
    for (const auto& [key, value] : keys_in_order(*table)) {
        if (key == "scheme") {
            auto scheme = read_scheme(*value);
            if (!scheme) return scheme.error();
            header.scheme = *scheme;
            has_scheme = true;
        } else if (key == "login") {
            auto login = read_string(*value);
            if (!login) return login.error();
            header.login = std::move(*login);
            has_login = true;
        } else if (key == "password") {
            auto password = read_string(*value);
            if (!password) return password.error();
            header.password = std::move(*password);
            has_password = true;
        }
    }
    if (!has_scheme) return missing_field("scheme");
    if (!has_login) return missing_field("login");
    if (!has_password) return missing_field("password");
    return header;
}

TomlResult<ServerAddr> read_server(const toml::node& node) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct ServerAddr");
    ServerAddr server;
    for (const auto& [key, value] : keys_in_order(*table)) {
        if (key == "host" || key == "access_token") {
            auto text = read_string(*value);
            if (!text) return text.error();
            (key == "host" ? server.host : server.access_token) = std::move(*text);
        } else if (key == "port") {
            auto port = read_unsigned(*value, std::numeric_limits<std::uint16_t>::max(), "u16");
            if (!port) return port.error();
            server.port = static_cast<std::uint16_t>(*port);
        } else if (key == "init") {
            auto init = read_bool(*value);
            if (!init) return init.error();
            server.init = *init;
        }
    }
    return server;
}

// Reads one root key into its field; false when the key is not the record's.
TomlResult<bool> read_field(Config& c, std::string_view key, const toml::node& value) {
    auto into = [](auto& field, auto result) -> TomlResult<bool> {
        if (!result) return result.error();
        field = std::move(*result);
        return true;
    };
    std::string* text_field = key == "id"              ? &c.id
                              : key == "enc_id"        ? &c.enc_id
                              : key == "password"      ? &c.password
                              : key == "master_key"    ? &c.master_key
                              : key == "salt"          ? &c.salt
                              : key == "uuid"          ? &c.uuid
                              : key == "access_token"  ? &c.access_token
                              : key == "temp_password" ? &c.temp_password
                                                       : nullptr;
    if (text_field) return into(*text_field, read_string(value));
    if (key == "use_random_uuid") return into(c.use_random_uuid, read_bool(value));
    if (key == "private_key") return into(c.private_key, read_bytes(value));
    if (key == "certificate") return into(c.certificate, read_bytes(value));
    if (key == "roots") return into(c.roots, read_list<std::vector<std::uint8_t>>(value, read_bytes));
    if (key == "saved_perms") return into(c.saved_perms, read_list<std::string>(value, read_string));
    if (key == "current_server") {
        return into(c.current_server, read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize"));
    }
    if (key == "auth_header") {
        auto header = read_auth_header(value);
        if (!header) return header.error();
        c.auth_header = std::move(*header);
        return true;
    }
    if (key == "servers") return into(c.servers, read_list<ServerAddr>(value, read_server));
    return false;
}

// ---- writing ---------------------------------------------------------------

// A TOML string: the literal form when the text allows it (no quote, no
// control character but tab), the escaped form otherwise.
std::string toml_string(std::string_view text) {
    bool literal = std::none_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\'' || (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (literal) return fmt::format("'{}'", text);
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// An array in the pretty form: two or more elements go one per line, indented
// one level deeper than the line that opens the array, each with a comma.
template <class Items, class Write>
std::string toml_array(const Items& items, Write write, int depth = 0) {
    std::string out = "[";
    if (items.size() == 1) {
        out += write(*items.begin(), depth);
    } else if (items.size() > 1) {
        std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
        out += '\n';
        for (const auto& item : items) {
            out += indent;
            out += "    ";
            out += write(item, depth + 1);
            out += ",\n";
        }
        out += indent;
    }
    out += ']';
    return out;
}

std::string byte_array(const std::vector<std::uint8_t>& bytes, int depth = 0) {
    return toml_array(bytes, [](std::uint8_t b, int) { return std::to_string(b); }, depth);
}

bool all_utf8(const Config& c) {
    std::vector<std::string_view> texts = {c.id,   c.enc_id,       c.password,     c.master_key,
                                           c.salt, c.uuid,         c.access_token, c.temp_password};
    for (const auto& p : c.saved_perms) texts.push_back(p);
    if (c.auth_header) {
        texts.push_back(c.auth_header->login);
        texts.push_back(c.auth_header->password);
    }
    for (const auto& s : c.servers) {
        texts.push_back(s.host);
        texts.push_back(s.access_token);
    }
    return std::all_of(texts.begin(), texts.end(), [](std::string_view t) { return is_valid_utf8(t); });
}

}  // namespace

TomlResult<Config> Config::deserialize(const toml::table& root) {
    Config config;
    for (const auto& [key, value] : keys_in_order(root)) {
        auto read = read_field(config, key, *value);
        if (!read) return read.error();
    }
    return config;
}

TomlResult<std::string> Config::serialize(const Config& c) {
    if (c.auth_header && c.servers.empty()) {
        // TOML has no way to put `servers = []` after the [auth_header] table.
        return TomlError::text("values must be written before tables");
    }
    if (!all_utf8(c)) return TomlError::text("a text value is not valid UTF-8");

    auto text_item = [](const std::string& s, int) { return toml_string(s); };
    std::string out;
    auto line = [&out](std::string_view key, const std::string& value) {
        out += fmt::format("{} = {}\n", key, value);
    };
    line("id", toml_string(c.id));
    line("enc_id", toml_string(c.enc_id));
    line("password", toml_string(c.password));
    line("master_key", toml_string(c.master_key));
    line("salt", toml_string(c.salt));
    line("use_random_uuid", c.use_random_uuid ? "true" : "false");
    line("private_key", byte_array(c.private_key));
    line("certificate", byte_array(c.certificate));
    line("uuid", toml_string(c.uuid));
    line("roots", toml_array(c.roots, [](const auto& b, int depth) { return byte_array(b, depth); }));
    line("saved_perms", toml_array(c.saved_perms, text_item));
    line("access_token", toml_string(c.access_token));
    line("temp_password", toml_string(c.temp_password));
    line("current_server", std::to_string(c.current_server));
    if (c.servers.empty()) line("servers", "[]");
    if (c.auth_header) {
        out += "\n[auth_header]\n";
        line("scheme", toml_string("Basic"));
        line("login", toml_string(c.auth_header->login));
        line("password", toml_string(c.auth_header->password));
    }
    for (const auto& s : c.servers) {
        out += "\n[[servers]]\n";
        line("host", toml_string(s.host));
        line("port", std::to_string(s.port));
        line("init", s.init ? "true" : "false");
        line("access_token", toml_string(s.access_token));
    }
    return out;
}

}  // namespace qrt_common
