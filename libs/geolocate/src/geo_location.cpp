#include "geo_location.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace geolocate {
namespace {

// Shortest text that reads back as the same double, with ".0" on whole
// numbers so that a coordinate always reads as a decimal in the log.
std::string format_double(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            char esc[12];
            std::snprintf(esc, sizeof esc, "\\u{%x}", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

nlohmann::ordered_json to_json_value(const std::optional<GeoLocation>& location) {
    if (!location) return nullptr;
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["lat"] = location->lat;
    value["lon"] = location->lon;
    value["city"] = location->city;
    value["region"] = location->region;
    value["country"] = location->country;
    value["country_iso"] = location->country_iso;
    return value;
}

std::string to_json_text(const std::optional<GeoLocation>& location) { return to_json_value(location).dump(); }

Result<std::optional<GeoLocation>> from_json_value(const nlohmann::ordered_json& value) {
    if (value.is_null()) return std::optional<GeoLocation>{};
    if (!value.is_object()) return Error{"Bad GeoLocation", "not an object"};
    GeoLocation location;
    auto number = [&](const char* name, double& out) -> std::optional<Error> {
        auto it = value.find(name);
        if (it == value.end()) return Error{"Bad GeoLocation", std::string("missing ") + name};
        if (!it->is_number()) return Error{"Bad GeoLocation", std::string(name) + " is not a number"};
        out = it->get<double>();
        return std::nullopt;
    };
    auto text = [&](const char* name, std::string& out) -> std::optional<Error> {
        auto it = value.find(name);
        if (it == value.end()) return Error{"Bad GeoLocation", std::string("missing ") + name};
        if (!it->is_string()) return Error{"Bad GeoLocation", std::string(name) + " is not a string"};
        out = it->get<std::string>();
        return std::nullopt;
    };
    for (auto err : {number("lat", location.lat), number("lon", location.lon), text("city", location.city),
                     text("region", location.region), text("country", location.country),
                     text("country_iso", location.country_iso)}) {
        if (err) return *err;
    }
    return std::optional<GeoLocation>(std::move(location));
}

Result<std::optional<GeoLocation>> from_json_text(std::string_view text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error{"Bad GeoLocation", "not JSON"};
    return from_json_value(value);
}

std::string to_string(const GeoLocation& location) {
    return "GeoLocation { lat: " + format_double(location.lat) + ", lon: " + format_double(location.lon) +
           ", city: " + debug_quoted(location.city) + ", region: " + debug_quoted(location.region) +
           ", country: " + debug_quoted(location.country) + ", country_iso: " + debug_quoted(location.country_iso) + " }";
}

std::ostream& operator<<(std::ostream& out, const GeoLocation& location) { return out << to_string(location); }

}  // namespace geolocate
