/*
 * Turns a description of countries, regions, cities and address ranges into the blocks of a
 * database file, and those blocks into bytes. build() works in the order of the references:
 * countries first, then regions that store country offsets, then cities that store region offsets,
 * then the records that store city or country offsets, and last the two indexes over the sorted
 * records. encode() writes the result as it stands, without checking that declared sizes match the
 * blocks, so a caller can change fields in between to make damaged files. Descriptions that cannot
 * be expressed in the format mostly end in a std::runtime_error.
 */
#include "db_builder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace geolocate::testkit {
namespace {

// Main-index blocks when the description leaves the choice to us: small
// enough that little fixtures already use the main index.
constexpr std::uint16_t default_range = 16;
// m_idx_len is a two-byte field of the header, which limits the number of blocks.
constexpr std::uint32_t max_m_idx_len = 0xFFFF;
// The highest address there is, so no address compares above the entry of the last block.
constexpr std::uint32_t no_next_block = 0xFFFFFFFF;

// High byte first, used for the header, the indexes and the records: 0x050A00 in 3 bytes gives 05
// 0A 00. Bits above width bytes are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Low byte first, used for the fields of countries, regions and cities: 0x050A00 in 3 bytes gives
// 00 0A 05. A negative number converted to unsigned keeps its two's complement form in the low
// bytes.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Rounds instead of truncating, because a product such as 64.12345 * 100000 may land just below
// the whole number that is meant.
std::int64_t scaled(double degrees, double scale) { return std::llround(degrees * scale); }

template <typename Map>
std::uint32_t offset_of(const Map& map, const std::string& key, const char* what) {
    auto it = map.find(key);
    if (it == map.end()) throw std::runtime_error(std::string("unknown ") + what + " \"" + key + "\"");
    return it->second;
}

std::uint16_t narrow16(std::size_t value, const char* what) {
    if (value > 0xFFFF) throw std::runtime_error(std::string(what) + " does not fit 16 bits");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<std::uint8_t> standard_pack_block() {
    // The zero bytes are appended as single characters because a string literal would end at the
    // first one. The formats describe what build() writes: n2 is degrees times 100 in two bytes,
    // N5 degrees times 100000 in four, and b a text ended by a zero byte.
    std::string text = std::string("T:id/c2:iso/n2:lat/n2:lon/b:name_ru/b:name_en") + '\0' +
                       "S:country_seek/M:id/b:name_ru/b:name_en/b:iso" + '\0' +
                       "M:region_seek/T:country_id/M:id/N5:lat/N5:lon/b:name_ru/b:name_en";
    return {text.begin(), text.end()};
}

// The order and widths of the fields are the file format: the header is big-endian and 40 bytes
// long with its magic, and the blocks follow without padding. A change here has to be matched in
// the loader and in offsets computed by hand.
std::vector<std::uint8_t> encode(const RawDatabase& raw) {
    std::vector<std::uint8_t> out(raw.magic.begin(), raw.magic.end());
    put_be(out, raw.version, 1);
    put_be(out, raw.timestamp, 4);
    put_be(out, raw.parser_type, 1);
    put_be(out, raw.charset, 1);
    put_be(out, raw.b_idx_len, 1);
    put_be(out, raw.m_idx_len, 2);
    put_be(out, raw.range, 2);
    put_be(out, raw.db_items, 4);
    put_be(out, raw.id_len, 1);
    put_be(out, raw.max_region, 2);
    put_be(out, raw.max_city, 2);
    put_be(out, raw.region_size, 4);
    put_be(out, raw.city_size, 4);
    put_be(out, raw.max_country, 2);
    put_be(out, raw.country_size, 4);
    put_be(out, raw.pack_size, 2);
    out.insert(out.end(), raw.pack.begin(), raw.pack.end());
    for (auto v : raw.b_idx) put_be(out, v, 4);
    for (auto v : raw.m_idx) put_be(out, v, 4);
    out.insert(out.end(), raw.db.begin(), raw.db.end());
    out.insert(out.end(), raw.regions.begin(), raw.regions.end());
    out.insert(out.end(), raw.cities.begin(), raw.cities.end());
    return out;
}

Built build(const Description& d) {
    Built built;
    RawDatabase& raw = built.raw;
    raw.timestamp = d.timestamp;
    raw.version = d.version;
    raw.parser_type = d.parser_type;
    raw.b_idx_len = d.b_idx_len;
    raw.id_len = d.id_len;
    raw.pack = standard_pack_block();
    raw.pack_size = narrow16(raw.pack.size(), "pack block");

    // Offset 0 of the cities block means "no location" in a record, so a
    // blank country record holds that place and no real record gets it.
    std::vector<std::uint8_t>& cities = raw.cities;
    // Nine bytes are the length of a country record with empty names: 1 for the id, 2 for the iso
    // code, 2 and 2 for the coordinates, and the two zero bytes that end the names. max_country
    // starts from the same number.
    cities.assign(9, 0);
    std::size_t max_country = 9;
    for (const auto& c : d.countries) {
        if (c.iso.size() != 2) throw std::runtime_error("country " + c.key + ": iso must be two bytes");
        std::size_t at = cities.size();
        built.country_offsets[c.key] = static_cast<std::uint32_t>(at);
        put_le(cities, c.id, 1);
        cities.insert(cities.end(), c.iso.begin(), c.iso.end());
        // -12.75 degrees becomes -1275, stored in two bytes as 05 FB.
        put_le(cities, static_cast<std::uint64_t>(scaled(c.lat, 100)), 2);
        put_le(cities, static_cast<std::uint64_t>(scaled(c.lon, 100)), 2);
        put_text(cities, c.name_ru);
        put_text(cities, c.name_en);
        max_country = std::max(max_country, cities.size() - at);
    }
    // Taken before the cities are appended to the same block: offsets below country_size are
    // countries, those from it on are cities. city_size, taken later, covers both parts.
    raw.country_size = static_cast<std::uint32_t>(cities.size());
    raw.max_country = narrow16(max_country, "country record");
    if (raw.country_size > 0xFFFF) throw std::runtime_error("countries do not fit the 16-bit country_seek");

    std::map<std::string, std::uint8_t> country_ids;
    for (const auto& c : d.countries) country_ids[c.key] = c.id;
    std::map<std::string, std::string> region_country;
    std::size_t max_region = 0;
    for (const auto& r : d.regions) {
        std::size_t at = raw.regions.size();
        built.region_offsets[r.key] = static_cast<std::uint32_t>(at);
        region_country[r.key] = r.country;
        put_le(raw.regions, offset_of(built.country_offsets, r.country, "country"), 2);
        put_le(raw.regions, r.id, 3);
        put_text(raw.regions, r.name_ru);
        put_text(raw.regions, r.name_en);
        put_text(raw.regions, r.iso);
        max_region = std::max(max_region, raw.regions.size() - at);
    }
    raw.region_size = static_cast<std::uint32_t>(raw.regions.size());
    raw.max_region = narrow16(max_region, "region record");

    std::size_t max_city = 0;
    for (const auto& c : d.cities) {
        std::size_t at = cities.size();
        built.city_offsets[c.key] = static_cast<std::uint32_t>(at);
        put_le(cities, offset_of(built.region_offsets, c.region, "region"), 3);
        // The plain [] lookups rely on the line above, which has thrown for an unknown region, and
        // on the loop over the regions, which has thrown for an unknown country. Otherwise []
        // would insert an empty entry and store country 0.
        put_le(cities, country_ids[region_country[c.region]], 1);
        put_le(cities, c.id, 3);
        put_le(cities, static_cast<std::uint64_t>(scaled(c.lat, 100000)), 4);
        put_le(cities, static_cast<std::uint64_t>(scaled(c.lon, 100000)), 4);
        put_text(cities, c.name_ru);
        put_text(cities, c.name_en);
        max_city = std::max(max_city, cities.size() - at);
    }
    raw.city_size = static_cast<std::uint32_t>(cities.size());
    raw.max_city = narrow16(max_city, "city record");

    // Records: (start address, identifier), sorted by address.
    std::map<std::uint32_t, std::uint32_t> records;
    for (const auto& r : d.ranges) {
        std::uint32_t id = 0;
        // An explicit identifier wins over a city, and a city over a country. A range with none of
        // them keeps 0, meaning no location.
        if (r.raw_id) {
            id = *r.raw_id;
        } else if (!r.city.empty()) {
            id = offset_of(built.city_offsets, r.city, "city");
        } else if (!r.country.empty()) {
            id = offset_of(built.country_offsets, r.country, "country");
        }
        if (!records.emplace(r.start, id).second) throw std::runtime_error("two ranges start at " + format_ipv4(r.start));
    }
    if (d.fill_first_bytes && !records.empty()) {
        for (std::uint32_t first = 1; first < d.b_idx_len; ++first) {
            std::uint32_t start = first << 24;
            auto next = records.lower_bound(start);
            bool has_own = next != records.end() && (next->first >> 24) == first;
            if (next != records.end() && next->first == start) continue;
            if (next == records.begin() && !has_own) continue;  // nothing covers it yet
            std::uint32_t covering = next == records.begin() ? 0 : std::prev(next)->second;
            records.emplace(start, covering);
        }
    }

    if (d.id_len == 0) throw std::runtime_error("id_len must not be 0");
    const std::size_t block_len = 3 + std::size_t{d.id_len};
    std::vector<std::uint32_t> starts;
    starts.reserve(records.size());
    raw.db.reserve(records.size() * block_len);
    for (const auto& [start, id] : records) {
        starts.push_back(start);
        // The first byte of the address is left out; a reader gets it back from the position in
        // the first-byte index.
        put_be(raw.db, start & 0xFFFFFF, 3);
        if (d.id_len >= 3) {
            if (id > 0xFFFFFF) throw std::runtime_error("identifier does not fit 24 bits");
            put_be(raw.db, id, 3);
            raw.db.insert(raw.db.end(), d.id_len - 3, 0);
        } else {
            // id_len is 1 or 2 here, so the shift is 8 or 16 bits, and what remains is the part
            // that would be lost.
            if (id >> (8 * d.id_len)) throw std::runtime_error("identifier does not fit id_len bytes");
            put_be(raw.db, id, d.id_len);
        }
    }
    raw.db_items = static_cast<std::uint32_t>(records.size());

    // Entries are running counts, so the records of first byte k are those from b_idx[k - 1] up
    // to, not including, b_idx[k]. With three records, all under 5, b_idx[4] is 0 and b_idx[5] is
    // 3. The search key is the last address of byte k, which keeps a record starting exactly there
    // in the count.
    raw.b_idx.assign(d.b_idx_len, 0);
    for (std::uint32_t k = 0; k < d.b_idx_len; ++k) {
        // Records whose first byte is at most k.
        raw.b_idx[k] = static_cast<std::uint32_t>(
            std::upper_bound(starts.begin(), starts.end(), (k << 24) | 0xFFFFFF) - starts.begin());
    }

    std::uint32_t range = d.range;
    if (range == 0) {
        // Rounds up to the smallest block size that fits the main index: up to 1048560 records 16
        // is enough, while 2000000 records need blocks of 31.
        range = std::max<std::uint32_t>(default_range, (raw.db_items + max_m_idx_len - 1) / max_m_idx_len);
    }
    raw.range = narrow16(range, "range");
    // Entry j is the first address of block j + 1, so that an address up to
    // it lies in block j or later and an address above it lies past block j.
    std::uint32_t blocks = std::max<std::uint32_t>(1, (raw.db_items + range - 1) / range);
    if (blocks > max_m_idx_len) throw std::runtime_error("range too small for the main index");
    for (std::uint32_t j = 0; j < blocks; ++j) {
        std::size_t next = std::size_t{j + 1} * range;
        raw.m_idx.push_back(next < starts.size() ? starts[next] : no_next_block);
    }
    raw.m_idx_len = static_cast<std::uint16_t>(blocks);
    return built;
}

// Strict dotted decimal: four parts of one to three digits, each at most 255. The last part runs
// to the end of the text, so a fifth part or trailing characters fail the digit check. Leading
// zeros stay decimal: "010" is 10.
std::uint32_t parse_ipv4(const std::string& text) {
    std::uint32_t ip = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = part < 3 ? text.find('.', pos) : text.size();
        if (end == std::string::npos || end == pos || end - pos > 3) throw std::runtime_error("bad address " + text);
        unsigned value = 0;
        for (std::size_t i = pos; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') throw std::runtime_error("bad address " + text);
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        if (value > 255) throw std::runtime_error("bad address " + text);
        ip = (ip << 8) | value;
        pos = end + 1;
    }
    return ip;
}

std::string format_ipv4(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

// A missing setting keeps the default that Description gives it, and a missing list counts as
// empty. Entries read with at() are required, and leaving one out throws an exception of the JSON
// library. References between entries are not resolved here but in build().
Description parse_description(const nlohmann::json& doc) {
    Description d;
    d.timestamp = doc.value("timestamp", d.timestamp);
    d.version = doc.value("version", d.version);
    d.parser_type = doc.value("parser_type", d.parser_type);
    d.b_idx_len = doc.value("b_idx_len", d.b_idx_len);
    d.range = doc.value("range", d.range);
    d.id_len = doc.value("id_len", d.id_len);
    d.fill_first_bytes = doc.value("fill_first_bytes", d.fill_first_bytes);
    for (const auto& c : doc.value("countries", nlohmann::json::array())) {
        d.countries.push_back({c.at("key"), c.at("id"), c.at("iso"), c.at("lat"), c.at("lon"), c.at("name_ru"),
                               c.value("name_en", std::string())});
    }
    for (const auto& r : doc.value("regions", nlohmann::json::array())) {
        d.regions.push_back({r.at("key"), r.at("country"), r.at("id"), r.at("name_ru"),
                             r.value("name_en", std::string()), r.value("iso", std::string())});
    }
    for (const auto& c : doc.value("cities", nlohmann::json::array())) {
        d.cities.push_back({c.at("key"), c.at("region"), c.at("id"), c.at("lat"), c.at("lon"), c.at("name_ru"),
                            c.value("name_en", std::string())});
    }
    for (const auto& r : doc.value("ranges", nlohmann::json::array())) {
        AddressRange range;
        range.start = parse_ipv4(r.at("start"));
        range.city = r.value("city", std::string());
        range.country = r.value("country", std::string());
        d.ranges.push_back(range);
    }
    return d;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers opening and writing, because a stream that failed to open stays in its
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace geolocate::testkit
