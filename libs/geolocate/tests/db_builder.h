// Writes city database files for tests, the benchmark and sample data.
//
// Two layers: RawDatabase is the file field by field, written as given (so a
// test can make any field lie); Description is a readable list of countries,
// regions, cities and address ranges that build() turns into a consistent
// RawDatabase.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace geolocate::testkit {

struct RawDatabase {
    std::array<std::uint8_t, 3> magic{'S', 'x', 'G'};
    std::uint8_t version = 22;
    std::uint32_t timestamp = 1767139200;
    std::uint8_t parser_type = 0;
    std::uint8_t charset = 0;
    std::uint8_t b_idx_len = 0;
    std::uint16_t m_idx_len = 0;
    std::uint16_t range = 0;
    std::uint32_t db_items = 0;
    std::uint8_t id_len = 3;
    std::uint16_t max_region = 0;
    std::uint16_t max_city = 0;
    std::uint32_t region_size = 0;
    std::uint32_t city_size = 0;
    std::uint16_t max_country = 0;
    std::uint32_t country_size = 0;
    std::uint16_t pack_size = 0;

    std::vector<std::uint8_t> pack;
    std::vector<std::uint32_t> b_idx;
    std::vector<std::uint32_t> m_idx;
    std::vector<std::uint8_t> db;
    std::vector<std::uint8_t> regions;
    std::vector<std::uint8_t> cities;
};

// The header from the fields, then each block as it is (sizes not checked).
std::vector<std::uint8_t> encode(const RawDatabase& raw);

// The three record formats, NUL-separated, as a real file lists them.
std::vector<std::uint8_t> standard_pack_block();

struct CountryRecord {
    std::string key;
    std::uint8_t id = 0;
    std::string iso;  // two bytes
    double lat = 0, lon = 0;
    std::string name_ru, name_en;
};

struct RegionRecord {
    std::string key;
    std::string country;  // key of a CountryRecord
    std::uint32_t id = 0;
    std::string name_ru, name_en, iso;
};

struct CityRecord {
    std::string key;
    std::string region;  // key of a RegionRecord
    std::uint32_t id = 0;
    double lat = 0, lon = 0;
    std::string name_ru, name_en;
};

// A range runs from its start to the next range's start. It names a city or
// a country by key, or a raw identifier, or nothing (no location).
struct AddressRange {
    std::uint32_t start = 0;
    std::string city;
    std::string country;
    std::optional<std::uint32_t> raw_id;
};

struct Description {
    std::uint32_t timestamp = 1767139200;
    std::uint8_t version = 22;
    std::uint8_t parser_type = 0;
    std::uint8_t b_idx_len = 224;
    std::uint16_t range = 0;  // records per main-index block; 0 picks one
    std::uint8_t id_len = 3;
    // Start every first byte that has or continues a range with a record of
    // its own at x.0.0.0, as a complete file does. Off for sparse files.
    bool fill_first_bytes = true;
    std::vector<CountryRecord> countries;
    std::vector<RegionRecord> regions;
    std::vector<CityRecord> cities;
    std::vector<AddressRange> ranges;
};

struct Built {
    RawDatabase raw;
    std::map<std::string, std::uint32_t> country_offsets;  // in the cities block
    std::map<std::string, std::uint32_t> region_offsets;   // in the regions block
    std::map<std::string, std::uint32_t> city_offsets;     // in the cities block
};

// Throws std::runtime_error on an inconsistent description.
Built build(const Description& description);

// The readable form: an object with "countries", "regions", "cities" and
// "ranges" (each range {"start": "a.b.c.d", "city"|"country": key}) and the
// optional header settings of Description. Throws on a malformed document.
Description parse_description(const nlohmann::json& document);

std::uint32_t parse_ipv4(const std::string& text);  // throws on a bad text
std::string format_ipv4(std::uint32_t ip);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace geolocate::testkit
