// The one-line printed form of Options, written to the log at start-up.

#include "options/options.h"
#include "common_error.h"

namespace kalvero_server {
namespace {

class FieldPrinter {
public:
    explicit FieldPrinter(std::string_view type) : text_(std::string(type) + " { ") {}

    void raw(std::string_view key, std::string_view value) {
        if (!first_) text_ += ", ";
        first_ = false;
        text_ += key;
        text_ += ": ";
        text_ += value;
    }
    void text(std::string_view key, std::string_view value) { raw(key, qrt_common::quoted_literal(value)); }
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        raw(key, value ? "Some(" + qrt_common::quoted_literal(*value) + ")" : std::string("None"));
    }
    // A secret shows only whether it is set.
    void secret(std::string_view key, const std::string& value) {
        raw(key, value.empty() ? "EMPTY" : "MASKED");
    }
    void number(std::string_view key, auto value) { raw(key, std::to_string(value)); }
    void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
    void optional_boolean(std::string_view key, std::optional<bool> value) {
        raw(key, value ? (*value ? "Some(true)" : "Some(false)") : "None");
    }

    std::string finish() && { return std::move(text_) + " }"; }

private:
    std::string text_;
    bool first_ = true;
};

std::string print_server_config(const ServerConfig& entry) {
    FieldPrinter out("ServerConfig");
    out.text("listen", entry.listen);
    out.optional_text("key", entry.key);
    out.optional_text("cert", entry.cert);
    out.text("webroot", entry.webroot);
    return std::move(out).finish();
}

std::string print_master(const std::optional<MasterServerConfig>& master) {
    if (!master) return "None";
    FieldPrinter out("MasterServerConfig");
    out.text("url", mask_url_credentials(master->url));
    return "Some(" + std::move(out).finish() + ")";
}

std::string print_server_list(const std::vector<ServerConfig>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) text += ", ";
        text += print_server_config(list[i]);
    }
    return text + "]";
}

// Replaces the value of each pass=/password= parameter in `query`
// (the text after "?", up to any "#").
std::string mask_query_secrets(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view parameter = query.substr(start, end - start);
        std::string_view name = parameter.substr(0, parameter.find('='));
        if (start != 0) out += '&';
        if ((name == "pass" || name == "password") && name.size() < parameter.size()) {
            out += name;
            out += "=MASKED";
        } else {
            out += parameter;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string mask_url_credentials(const std::string& url) {
    std::string_view view = url;
    const std::size_t scheme_end = view.find("://");
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = view.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = view.size();

    std::string out(view.substr(0, authority_start));
    std::string_view authority = view.substr(authority_start, authority_end - authority_start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out += "MASKED";
        out += authority.substr(at);
    } else {
        out += authority;
    }

    std::string_view rest = view.substr(authority_end);
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) return out + std::string(rest);
    out += rest.substr(0, query + 1);
    rest.remove_prefix(query + 1);
    const std::size_t fragment = rest.find('#');
    out += mask_query_secrets(rest.substr(0, fragment));
    if (fragment != std::string_view::npos) out += rest.substr(fragment);
    return out;
}

std::string Options::fmt_debug() const {
    FieldPrinter out("Options");
    out.text("db_host", db_host);
    out.text("db_name", db_name);
    out.text("db_user", db_user);
    out.secret("db_pass", db_pass);
    out.number("db_port", db_port);
    out.number("db_pool_size", db_pool_size);
    out.raw("db_ssl_mode", ssl_mode_name(db_ssl_mode));
    out.optional_text("db_ca_cert", db_ca_cert);
    out.text("this_server", this_server);
    out.text("redis_server", mask_url_credentials(redis_server));
    out.text("ca_key", ca_key);
    out.text("ca_cert", ca_cert);
    out.text("log_level", log_level);
    out.text("version", version);
    out.optional_text("rendezvous_mode", rendezvous_mode);
    out.raw("server", print_server_list(server));
    out.raw("master", print_master(master));
    out.secret("api_key", api_key);
    out.number("trace", static_cast<unsigned>(trace));
    out.number("max_session_duration", max_session_duration);
    out.boolean("use_public_ip", use_public_ip);
    out.optional_boolean("conflict", conflict);
    out.optional_boolean("hostname_as_id", hostname_as_id);
    out.boolean("use_geo_relay", use_geo_relay);
    out.number("flush_interval", flush_interval);
    out.number("flush_batch", flush_batch);
    out.number("cache_ttl", cache_ttl);
    out.boolean("cache_preload", cache_preload);
    out.boolean("keep_statuses", keep_statuses);
    out.text("geoip_db", geoip_db);
    return std::move(out).finish();
}

}  // namespace kalvero_server
