#include "lookup.h"

#include "bytes.h"
#include "record_search.h"

#include <algorithm>
#include <array>
#include <string>

namespace geolocate {
namespace {

constexpr std::size_t country_header_len = 7;
constexpr std::size_t region_header_len = 5;
constexpr std::size_t city_header_len = 15;
// Texts this long cannot be a dotted quad ("255.255.255.255" is 15).
constexpr std::size_t max_ip_text_len = 15;
// Only the first three identifier bytes count, whatever id_len is.
constexpr std::size_t id_bytes_read = 3;

// First bytes that never name a public address: "this network", private,
// loopback. Answered without touching the database.
constexpr std::array<std::uint32_t, 3> reserved_first_bytes = {0, 10, 127};

struct Override {
    std::string_view region_found;
    std::string_view region_answered;
};

// Regions whose answer the installation fixes, whatever country the file
// gives them.
constexpr std::array<Override, 5> region_overrides = {{
    {"Автономная Республика Крым", "Республика Крым"},
    {"Донецкая область", "Донецкая народная республика"},
    {"Луганская область", "Луганская народная республика"},
    {"Херсонская область", "Херсонская область"},
    {"Севастополь", "Севастополь"},
}};
constexpr std::string_view override_country = "Россия";
constexpr std::string_view override_country_iso = "RU";

// Position of the first byte that is not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included), or nullopt.
std::optional<std::size_t> invalid_utf8_at(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (s.size() - i < len) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
        }
        i += len;
    }
    return std::nullopt;
}

std::optional<Error> check_utf8(std::span<const std::uint8_t> bytes, std::string_view message) {
    if (auto bad = invalid_utf8_at(bytes)) return Error{std::string(message), "invalid UTF-8 at byte " + std::to_string(*bad)};
    return std::nullopt;
}

// An unsigned decimal of at most 8 bits, digits only after an optional "+".
Result<std::uint32_t> parse_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Error{"empty number", {}};
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error{"invalid digit", {}};
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 255) return Error{"number too large for 8 bits", {}};
    }
    return value;
}

// Four decimal parts 0 to 255 without leading zeros, first part most
// significant.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
    std::uint32_t ip = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i == text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t begin = i;
        std::uint32_t value = 0;
        // A fourth digit is read only to refuse it.
        while (i < text.size() && i - begin < 4 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - begin;
        if (digits == 0 || digits > 3 || (digits > 1 && text[begin] == '0') || value > 255) return std::nullopt;
        ip = (ip << 8) | value;
    }
    if (i != text.size()) return std::nullopt;
    return ip;
}

Error short_header(std::size_t left) { return Error{"Invalid header buffer length: " + std::to_string(left), {}}; }

Result<std::optional<GeoLocation>> locate(const CityDatabase& db, std::uint32_t seek) {
    if (seek < db.country_size) {
        auto country = read_country(db.cities, seek);
        if (!country) return country.error();
        return std::optional<GeoLocation>(std::move(*country));
    }

    std::span<const std::uint8_t> cities(db.cities);
    if (seek > cities.size()) return Error{"Bad city offset", {}};
    if (cities.size() - seek < city_header_len) return short_header(cities.size() - seek);
    const std::uint8_t* city = cities.data() + seek;
    std::uint32_t region_seek = detail::read_le(city, 3);
    std::int32_t lat = detail::read_le_i32(city + 7);
    std::int32_t lon = detail::read_le_i32(city + 11);
    auto city_name = read_string(cities, static_cast<std::uint32_t>(seek + city_header_len));
    if (!city_name) return city_name.error();

    std::span<const std::uint8_t> regions(db.regions);
    if (region_seek > regions.size()) return Error{"Bad region offset", {}};
    if (regions.size() - region_seek < region_header_len) return short_header(regions.size() - region_seek);
    std::uint32_t country_seek = detail::read_le(regions.data() + region_seek, 2);
    auto region_name = read_string(regions, static_cast<std::uint32_t>(region_seek + region_header_len));
    if (!region_name) return region_name.error();

    auto country = read_country(cities, country_seek);
    if (!country) return country.error();

    GeoLocation location;
    location.lat = lat / 100000.0;
    location.lon = lon / 100000.0;
    location.city = std::move(*city_name);
    location.region = std::move(*region_name);
    location.country = std::move(country->country);
    location.country_iso = std::move(country->country_iso);
    return std::optional<GeoLocation>(std::move(location));
}

void apply_region_override(GeoLocation& location) {
    for (const auto& entry : region_overrides) {
        if (location.region == entry.region_found) {
            location.region = entry.region_answered;
            location.country = override_country;
            location.country_iso = override_country_iso;
            return;
        }
    }
}

}  // namespace

std::uint32_t search_index(std::span<const std::uint32_t> m_idx, std::uint32_t ip, std::uint32_t min,
                           std::uint32_t max) {
    // Bounds past the index come only from a damaged file; the search then
    // ends at the index's end instead of reading beyond it.
    if (min >= m_idx.size()) return min;
    max = std::min<std::uint32_t>(max, static_cast<std::uint32_t>(m_idx.size() - 1));
    while (max > min && max - min > 8) {
        std::uint32_t mid = min + (max - min) / 2;
        if (ip > m_idx[mid]) {
            min = mid;
        } else {
            max = mid;
        }
    }
    while (true) {
        if (ip <= m_idx[min]) return min;
        ++min;
        if (min > max) return min;
    }
}

Result<std::string> read_string(std::span<const std::uint8_t> block, std::uint32_t offset) {
    if (offset > block.size()) return Error{"Error reading string", {}};
    auto begin = block.begin() + offset;
    auto end = std::find(begin, block.end(), std::uint8_t{0});
    std::span<const std::uint8_t> bytes(begin, end);
    if (auto err = check_utf8(bytes, "Error parsing string")) return *err;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<GeoLocation> read_country(std::span<const std::uint8_t> cities, std::uint32_t offset) {
    if (offset > cities.size()) return Error{"Bad country offset", {}};
    if (cities.size() - offset < country_header_len) return short_header(cities.size() - offset);
    auto name = read_string(cities, static_cast<std::uint32_t>(offset + country_header_len));
    if (!name) return name.error();
    std::span<const std::uint8_t> iso = cities.subspan(offset + 1, 2);
    if (auto err = check_utf8(iso, "Bad ISO code")) return *err;

    GeoLocation location;
    location.lat = detail::read_le_i16(cities.data() + offset + 3) / 100.0;
    location.lon = detail::read_le_i16(cities.data() + offset + 5) / 100.0;
    location.country = std::move(*name);
    location.country_iso.assign(reinterpret_cast<const char*>(iso.data()), iso.size());
    return location;
}

Result<std::uint32_t> find_location_id(const std::optional<CityDatabase>& database, std::string_view ip_text) {
    if (!database) return Error{"GeoIP database is not loaded", {}};
    const CityDatabase& db = *database;
    constexpr std::uint32_t none = 0;

    // Nearly every text is a dotted quad, whose first part reads as the
    // 8-bit number the checks want; only other texts are read piece by piece
    // to tell an error from no location.
    const std::optional<std::uint32_t> ip = parse_dotted_quad(ip_text);
    std::uint32_t first;
    if (ip) {
        first = *ip >> 24;
    } else {
        auto parsed = parse_u8(ip_text.substr(0, ip_text.find('.')));
        if (!parsed) return Error{"Error parsing ip", parsed.error().what()};
        first = *parsed;
    }
    if (std::find(reserved_first_bytes.begin(), reserved_first_bytes.end(), first) != reserved_first_bytes.end() ||
        first >= db.b_idx_len || ip_text.size() > max_ip_text_len || !ip) {
        return none;
    }

    std::uint64_t n;
    if (db.direct_first_bytes[first]) {
        n = direct_record_number(db, *ip);
    } else {
        auto indexed = indexed_record_number(db, *ip);
        if (!indexed) return indexed.error();
        n = *indexed;
    }
    // n - 1 is the record whose range holds the address; an address before
    // the first record has none.
    if (n == 0) return none;
    const std::size_t id_width = std::min<std::size_t>(db.id_len, id_bytes_read);
    return detail::read_be(db.db.data() + (n - 1) * db.block_len + 3, id_width);
}

Result<std::optional<GeoLocation>> read_location(const CityDatabase& db, std::uint32_t id) {
    if (id == 0) return std::optional<GeoLocation>();
    auto located = locate(db, id);
    if (!located) return located.error();
    if (*located) apply_region_override(**located);
    return located;
}

Result<std::optional<GeoLocation>> lookup_address(const std::optional<CityDatabase>& database,
                                                  std::string_view ip_text) {
    auto id = find_location_id(database, ip_text);
    if (!id) return id.error();
    return read_location(*database, *id);
}

Result<std::optional<GeoLocation>> lookup_address(std::string_view ip_text) {
    DatabaseReader reader;
    return lookup_address(reader.database(), ip_text);
}

}  // namespace geolocate
