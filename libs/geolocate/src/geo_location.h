// GeoLocation: where an address is, as the whole system passes it around
// (store answers, the Redis cache, the relay choice).
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace geolocate {

struct GeoLocation {
    double lat = 0.0;  // degrees, north positive
    double lon = 0.0;  // degrees, east positive
    std::string city;    // empty when placed in a country only
    std::string region;  // empty when placed in a country only
    std::string country;
    std::string country_iso;  // two letters

    bool operator==(const GeoLocation&) const = default;
};

// JSON object with "lat", "lon", "city", "region", "country", "country_iso"
// in that order; an absent location is null.
nlohmann::ordered_json to_json_value(const std::optional<GeoLocation>& location);
std::string to_json_text(const std::optional<GeoLocation>& location);

// Reads the form above back. Every member must be present with its type;
// null gives no location.
Result<std::optional<GeoLocation>> from_json_value(const nlohmann::ordered_json& value);
Result<std::optional<GeoLocation>> from_json_text(std::string_view text);

// Log form: GeoLocation { lat: 55.75, lon: 37.6, city: "...", ... }
std::string to_string(const GeoLocation& location);
std::ostream& operator<<(std::ostream& out, const GeoLocation& location);

}  // namespace geolocate
