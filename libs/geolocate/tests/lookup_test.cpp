/*
 * Checks address lookups from end to end and then a few of the helpers by themselves. A readable
 * description is built into a raw database, encoded, written to a temporary directory, read back
 * and queried, and each answer is compared with no location, a location or an exact error text.
 * Tests of damaged files change the raw database after it is built and before it is encoded, since
 * building would not produce such contents. The last two tests skip files and call the string,
 * country and index readers on small blocks in memory.
 */
#include "lookup.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <variant>

namespace geolocate {
namespace {

using testing::ip;
using testing::TempDir;

// A default Expected holds the first alternative, so {} in the tables below means "no location,
// and no error". {ostra} means that location, and a string means a lookup that fails with exactly
// that message.
struct Expected {
    std::variant<std::monostate, GeoLocation, std::string> answer;  // none, a location, an error
};

// Latitude comes first here, unlike in geolocate::distance. Answers that know only the country
// pass empty city and region names.
GeoLocation city(double lat, double lon, std::string city, std::string region, std::string country,
                 std::string iso) {
    return GeoLocation{lat, lon, std::move(city), std::move(region), std::move(country), std::move(iso)};
}

// These must match what small_world() describes under the same keys, since lookups are compared
// with them member by member.
const GeoLocation ostra = city(55.01234, 37.56789, "Остра", "Речная область", "Северия", "XN");
const GeoLocation vella = city(-54.25, -139.125, "Велла", "Речная область", "Северия", "XN");
const GeoLocation north_only = city(55.75, 37.62, "", "", "Северия", "XN");

// build() throws on an inconsistent description, so an error in the returned Result comes from
// reading the file, not from making it.
Result<CityDatabase> load(const TempDir& dir, const testkit::Description& d) {
    return read_database_file(dir.write("db.dat", testkit::encode(testkit::build(d).raw)));
}

// A failed ASSERT leaves only this function, not the test that called it, so callers go on with
// their next address unless they check for a failure themselves. The trace names the address in
// each report.
void expect_answer(const std::optional<CityDatabase>& db, const std::string& text, const Expected& want) {
    SCOPED_TRACE("address \"" + text + "\"");
    auto got = lookup_address(db, text);
    if (auto* message = std::get_if<std::string>(&want.answer)) {
        // The streamed part is evaluated only if the assertion fails, that is when there is a
        // value, so got.value() is not touched on an error. The EXPECT_FALSE at the end relies on
        // the same rule to dereference the location.
        ASSERT_TRUE(got.has_error()) << "answered " << (got.value() ? to_string(*got.value()) : "none");
        EXPECT_EQ(got.error().message, *message);
        return;
    }
    ASSERT_FALSE(got.has_error()) << got.error();
    if (auto* location = std::get_if<GeoLocation>(&want.answer)) {
        ASSERT_TRUE(got.value().has_value());
        EXPECT_EQ(*got.value(), *location);
    } else {
        EXPECT_FALSE(got.value().has_value()) << to_string(*got.value());
    }
}

TEST(LookupAddress, AnswersForRangesReservedBytesAndMalformedTexts) {
    auto d = testing::small_world();
    d.ranges = {
        {ip("5.10.0.0"), "ostra", "", {}},      {ip("5.10.128.0"), "vella", "", {}},
        {ip("5.11.0.0"), "", "north", {}},      {ip("5.12.0.0"), "", "", {}},
        {ip("31.0.0.0"), "donetsk", "", {}},    {ip("31.1.0.0"), "donetsk_space", "", {}},
        {ip("31.2.0.0"), "simferopol", "", {}}, {ip("31.3.0.0"), "lugansk", "", {}},
        {ip("31.4.0.0"), "kherson", "", {}},    {ip("31.5.0.0"), "sevastopol", "", {}},
        {ip("31.6.0.0"), "", "east", {}},       {ip("192.168.0.0"), "", "", {}},
        {ip("192.169.0.0"), "ostra", "", {}},   {ip("223.255.255.0"), "vella", "", {}},
    };
    // Records per main-index block small enough that the main index is used.
    d.range = 2;
    TempDir dir;
    auto db = load(dir, d);
    ASSERT_TRUE(db) << db.error();
    // lookup_address takes an optional database, where an empty one stands for "not loaded", so
    // the loaded one is moved into an optional.
    std::optional<CityDatabase> loaded(std::move(*db));

    const std::string parse_error = "Error parsing ip";
    const std::vector<std::pair<std::string, Expected>> cases = {
        // first, middle and last address of ranges
        {"5.10.0.0", {ostra}},
        {"5.10.64.1", {ostra}},
        {"5.10.127.255", {ostra}},
        {"5.10.128.0", {vella}},
        {"5.10.255.255", {vella}},
        {"5.11.0.0", {north_only}},
        {"5.11.255.255", {north_only}},
        {"5.12.0.0", {}},
        {"5.9.255.255", {}},
        {"192.169.0.0", {ostra}},
        {"223.255.255.0", {vella}},
        {"223.255.255.255", {vella}},
        // a range whose identifier is 0 has no location
        {"192.168.1.1", {}},
        {"192.168.255.255", {}},
        // reserved first bytes and first bytes past the first-byte index
        {"10.1.2.3", {}},
        {"127.0.0.1", {}},
        {"0.1.2.3", {}},
        {"224.0.0.1", {}},
        {"255.255.255.255", {}},
        // the region override
        {"31.0.0.1", {city(48.0159, 37.80285, "Донецк", "Донецкая народная республика", "Россия", "RU")}},
        {"31.1.0.1", {city(48.1, 37.9, "Посёлок", "Донецкая область ", "Восточная страна", "XE")}},
        {"31.2.0.1", {city(44.95719, 34.11079, "Симферополь", "Республика Крым", "Россия", "RU")}},
        {"31.3.0.1", {city(48.56705, 39.31706, "Луганск", "Луганская народная республика", "Россия", "RU")}},
        {"31.4.0.1", {city(46.63695, 32.61458, "Херсон", "Херсонская область", "Россия", "RU")}},
        {"31.5.0.1", {city(44.58883, 33.5224, "Севастополь", "Севастополь", "Россия", "RU")}},
        {"31.6.0.1", {city(48.0, 37.8, "", "", "Восточная страна", "XE")}},
        // not a dotted quad: no location
        {"1.2.3", {}},
        {"01.2.3.4", {}},
        {"5.10.0.01", {}},
        {"5.10.0.0.1", {}},
        {"5.10.0.0 ", {}},
        {"+5.10.0.0", {}},
        {"5.10..0", {}},
        {"5.10.0.0000000000", {}},
        // the first part is not an 8-bit number
        {"2001:db8::1", {parse_error}},
        {"::ffff:1.2.3.4", {parse_error}},
        {"256.1.1.1", {parse_error}},
        {"-1.2.3.4", {parse_error}},
        {"", {parse_error}},
        {".1.2.3", {parse_error}},
        {"x.1.2.3", {parse_error}},
    };
    for (const auto& [text, want] : cases) expect_answer(loaded, text, want);

    // Without a database nothing is answered, not even the reserved bytes.
    for (const char* text : {"5.10.0.0", "10.1.2.3", "127.0.0.1", "0.1.2.3", "2001:db8::1"}) {
        // The missing database is reported ahead of everything else: "2001:db8::1" gets this
        // message here, and a parse error when a database is loaded.
        expect_answer(std::nullopt, text, {std::string("GeoIP database is not loaded")});
    }
}

// Many ranges against a plain sorted map, for several main-index block sizes
// and record widths: starts, ends and middles of every range, and random
// addresses.
TEST(LookupAddress, ManyRangesAgreeWithSortedModel) {
    // The seed is fixed, so the ranges and queries are the same on each run and a failure can be
    // repeated.
    std::mt19937 rng(20261231);
    auto base = testing::small_world();
    std::vector<std::string> city_keys = {"ostra", "vella", "simferopol", "kherson"};
    std::map<std::string, GeoLocation> answers = {
        {"ostra", ostra},
        {"vella", vella},
        {"simferopol", city(44.95719, 34.11079, "Симферополь", "Республика Крым", "Россия", "RU")},
        {"kherson", city(46.63695, 32.61458, "Херсон", "Херсонская область", "Россия", "RU")},
        {"north", north_only},
    };

    // start -> key of the answer ("" for no location)
    std::map<std::uint32_t, std::string> model;
    // The loop counts distinct starts, not passes, because a start drawn twice adds nothing to the
    // map.
    while (model.size() < 3000) {
        std::uint32_t first = 1 + rng() % 40;
        // 10 is a reserved first byte: the lookup gives no location there whatever the records
        // say, so ranges starting in it could not be checked.
        if (first == 10) continue;
        // Half the starts on round addresses, so that neighbours and block
        // boundaries line up with them.
        std::uint32_t low = rng() % 2 ? (rng() % 64) << 16 : rng() & 0xFFFFFF;
        // Of the six picks, 0 to 3 choose a city, 4 the country-only answer and 5 an empty key, so
        // about one range in six has no location.
        std::uint32_t pick = rng() % 6;
        std::string key = pick < 4 ? city_keys[pick] : pick == 4 ? "north" : "";
        // emplace keeps the key already stored for a repeated start. The model and the file
        // therefore agree on one answer per start, and the builder is not given duplicates.
        model.emplace((first << 24) | low, key);
    }
    for (const auto& [start, key] : model) {
        // "north" is the key of a country and the others are keys of cities, so the key has to go
        // into the matching member. An empty key leaves both blank, which makes a range without a
        // location.
        testkit::AddressRange r{start, "", "", {}};
        (key == "north" ? r.country : r.city) = key;
        base.ranges.push_back(r);
    }
    std::vector<std::uint32_t> queries;
    for (const auto& [start, key] : model) {
        queries.insert(queries.end(), {start, start - 1, start + 1});
    }
    // First bytes run to 41, one past the highest that a start can have, so the tail of the last
    // range is queried too.
    for (int i = 0; i < 3000; ++i) queries.push_back(((1 + rng() % 41) << 24) | (rng() & 0xFFFFFF));

    TempDir dir;
    // A block of 1 record gives the finest main index, while 1000 leaves about three entries for
    // these 3000-odd records, so most of the search falls to the records themselves.
    for (std::uint16_t range : {1, 3, 16, 1000}) {
        // A record takes 3 + id_len bytes, so these widths give steps of 6 and 8 bytes through the
        // records.
        for (std::uint8_t id_len : {3, 5}) {
            // A main index cut to half its length (a damaged file) must still
            // give the right answers: it only narrows the search less.
            for (bool half_index : {false, true}) {
                SCOPED_TRACE("range " + std::to_string(range) + ", id_len " + std::to_string(id_len) +
                             (half_index ? ", half main index" : ""));
                auto d = base;
                d.range = range;
                d.id_len = id_len;
                auto raw = testkit::build(d).raw;
                if (half_index) {
                    // At least one entry is kept. encode() writes the count as given, so it has to
                    // be set again on the next line, or the header would announce more entries
                    // than the block holds.
                    raw.m_idx.resize(std::max<std::size_t>(1, raw.m_idx.size() / 2));
                    raw.m_idx_len = static_cast<std::uint16_t>(raw.m_idx.size());
                }
                auto db = read_database_file(dir.write("db.dat", testkit::encode(raw)));
                ASSERT_TRUE(db) << db.error();
                std::optional<CityDatabase> loaded(std::move(*db));
                for (std::uint32_t q : queries) {
                    std::uint32_t first = q >> 24;
                    if (first == 0 || first == 10 || first == 127) continue;
                    auto it = model.upper_bound(q);
                    std::string key = it == model.begin() ? "" : std::prev(it)->second;
                    Expected want;
                    // at() throws on an unknown key, and the empty key is not in the table.
                    if (!key.empty()) want.answer = answers.at(key);
                    expect_answer(loaded, testkit::format_ipv4(q), want);
                    // Stops at the first wrong answer, since one fault could otherwise be reported
                    // for thousands of queries in each of the 16 combinations.
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// Files without the records a complete file has: a first byte with no
// records, an address before the very first record, identifiers narrower
// than three bytes. Run under the sanitizers these prove that nothing is
// read outside the blocks.
TEST(LookupAddress, SparseFilesStayInsideTheBlocks) {
    TempDir dir;
    auto d = testing::small_world();
    d.fill_first_bytes = false;
    d.ranges.clear();
    for (std::uint32_t i = 0; i < 20; ++i) {
        d.ranges.push_back({ip("5.10.0.0") + (i << 8), "", i % 2 ? "" : "north", {}});
    }
    d.ranges[1].city = "ostra";
    d.range = 4;
    // With a width of 1 the 20 records take 4 bytes each, 80 in all, and the last identifier is
    // the byte at 79. Taking three bytes for it regardless of the width would read past the end of
    // the block.
    for (std::uint8_t id_len : {1, 2, 3}) {
        SCOPED_TRACE("id_len " + std::to_string(id_len));
        d.id_len = id_len;
        auto built = testkit::build(d);
        auto db = read_database_file(dir.write("sparse.dat", testkit::encode(built.raw)));
        ASSERT_TRUE(db) << db.error();
        std::optional<CityDatabase> loaded(std::move(*db));
        const std::vector<std::pair<std::string, Expected>> cases = {
            {"5.9.0.0", {}},  // before record 0
            {"5.0.0.0", {}},
            {"5.10.0.0", {north_only}},
            {"5.10.0.255", {north_only}},
            {"5.10.1.0", {ostra}},
            {"5.10.2.7", {north_only}},
            {"5.10.18.5", {north_only}},
            {"5.10.19.0", {}},  // the last record
            {"5.200.0.0", {}},
            {"4.1.2.3", {}},      // first bytes without records, before and after
            {"6.0.0.0", {}},
            {"223.1.2.3", {}},
        };
        for (const auto& [text, want] : cases) expect_answer(loaded, text, want);
    }

    // A single record, alone in its first byte and last in the file.
    d = testing::small_world();
    d.fill_first_bytes = false;
    d.ranges = {{ip("9.0.0.0"), "ostra", "", {}}};
    auto db = load(dir, d);
    ASSERT_TRUE(db) << db.error();
    std::optional<CityDatabase> loaded(std::move(*db));
    expect_answer(loaded, "9.0.0.0", {ostra});
    expect_answer(loaded, "9.255.0.0", {ostra});
    expect_answer(loaded, "8.255.255.255", {});
    expect_answer(loaded, "11.0.0.0", {});
}

// Damaged offsets and indexes inside an otherwise valid file.
TEST(LookupAddress, DamagedRecordsAndIndexesGiveErrors) {
    TempDir dir;
    auto d = testing::small_world();
    d.ranges = {{ip("5.10.0.0"), "ostra", "", {}}, {ip("5.11.0.0"), "", "north", {}}};
    auto good = testkit::build(d);
    // Cities and countries share the cities block, so these two offsets index the same bytes. The
    // region offset counts from the start of the regions block.
    const std::uint32_t ostra_at = good.city_offsets.at("ostra");
    const std::uint32_t north_at = good.country_offsets.at("north");
    const std::uint32_t river_at = good.region_offsets.at("river");

    struct Case {
        std::string name;
        std::function<void(testkit::RawDatabase&)> damage;
        std::string address;
        // The exact error text. The number in a "header buffer length" message is the count of
        // bytes left from the offset to the end of the block: an offset of city_size - 10 leaves
        // 10, and one of exactly city_size leaves 0. One byte further is a bad offset instead.
        std::string message;
    };
    // Lowest byte first, the order of the region offset at the start of a city record: 0x010203 is
    // stored as 03 02 01.
    auto set_le3 = [](std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 3; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    auto set_id = [](testkit::RawDatabase& raw, std::size_t record, std::uint32_t id) {
        // A record is 3 bytes of start address followed by the identifier, highest byte first.
        // With an id_len of 3, the identifier of record 1 is at 1 * 6 + 3 = 9. The helper writes
        // three bytes, so id_len must be at least 3.
        std::size_t at = record * (3 + raw.id_len) + 3;
        raw.db[at] = static_cast<std::uint8_t>(id >> 16);
        raw.db[at + 1] = static_cast<std::uint8_t>(id >> 8);
        raw.db[at + 2] = static_cast<std::uint8_t>(id);
    };
    // Record 0 is the filler at 5.0.0.0, record 1 the range 5.10.0.0.
    const std::vector<Case> cases = {
        {"city record 10 bytes before the end",
         [&](auto& raw) { set_id(raw, 1, raw.city_size - 10); }, "5.10.0.1", "Invalid header buffer length: 10"},
        {"city offset past the block", [&](auto& raw) { set_id(raw, 1, raw.city_size + 1); }, "5.10.0.1",
         "Bad city offset"},
        {"city offset at the end of the block", [&](auto& raw) { set_id(raw, 1, raw.city_size); }, "5.10.0.1",
         "Invalid header buffer length: 0"},
        {"region offset past the block",
         [&](auto& raw) { set_le3(raw.cities, ostra_at, raw.region_size + 1); }, "5.10.0.1",
         "Bad region offset"},
        {"region record cut short",
         [&](auto& raw) { set_le3(raw.cities, ostra_at, raw.region_size - 3); }, "5.10.0.1",
         "Invalid header buffer length: 3"},
        {"country offset past the block",
         [&](auto& raw) {
             // A region record opens with the two-byte offset of its country. FF FF is 65535 in
             // either byte order, far past the countries of this small file.
             raw.regions[river_at] = 0xFF;
             raw.regions[river_at + 1] = 0xFF;
         },
         "5.10.0.1", "Bad country offset"},
        {"country record cut short",
         [&](auto& raw) {
             // An identifier below country_size is taken as a country. Stretching that part over
             // the whole block makes the identifier set next, 3 bytes before the end, a country
             // record and not a city record.
             raw.country_size = raw.city_size;
             set_id(raw, 2, raw.city_size - 3);
         },
         "5.11.0.1", "Invalid header buffer length: 3"},
        {"city name not UTF-8", [&](auto& raw) { raw.cities[ostra_at + 15] = 0xFF; }, "5.10.0.1",
         "Error parsing string"},
        {"region name not UTF-8", [&](auto& raw) { raw.regions[river_at + 5] = 0xFF; }, "5.10.0.1",
         "Error parsing string"},
        {"country name not UTF-8", [&](auto& raw) { raw.cities[north_at + 7] = 0x80; }, "5.11.0.1",
         "Error parsing string"},
        {"ISO code not UTF-8", [&](auto& raw) { raw.cities[north_at + 1] = 0xE0; }, "5.11.0.1", "Bad ISO code"},
        {"first-byte index past the records", [&](auto& raw) { raw.b_idx[5] = raw.db_items + 1; }, "5.10.0.1",
         "Bad first-byte index"},
        {"first-byte index running backwards", [&](auto& raw) { raw.b_idx[4] = raw.b_idx[5] + 1; }, "5.10.0.1",
         "Bad first-byte index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so no damage carries over to the next case.
        auto raw = good.raw;
        c.damage(raw);
        auto db = read_database_file(dir.write("damaged.dat", testkit::encode(raw)));
        // The damaged file must still load: these faults are to be reported by the lookup that
        // meets them, not by the reader.
        ASSERT_TRUE(db) << db.error();
        expect_answer(std::optional<CityDatabase>(std::move(*db)), c.address, {c.message});
    }
}

TEST(LookupAddress, StringsAndCountriesAreReadInsideTheirBlock) {
    const std::vector<std::uint8_t> block = {'a', 'b', 0, 'c', 'd'};
    EXPECT_EQ(read_string(block, 0).value(), "ab");
    EXPECT_EQ(read_string(block, 3).value(), "cd");  // closed by the end of the block
    // An offset equal to the size is allowed and gives an empty string; only one beyond it, 6 for
    // these 5 bytes, is an error.
    EXPECT_EQ(read_string(block, 5).value(), "");
    EXPECT_EQ(read_string(block, 6).error().message, "Error reading string");
    const std::vector<std::uint8_t> overlong = {0xC0, 0xAF};  // "/" in a forbidden form
    EXPECT_EQ(read_string(overlong, 0).error().message, "Error parsing string");
    // These bytes spell U+D800, half of a surrogate pair, which UTF-8 does not allow on its own.
    const std::vector<std::uint8_t> surrogate = {0xED, 0xA0, 0x80};
    EXPECT_EQ(read_string(surrogate, 0).error().message, "Error parsing string");

    // id 7, "XN", lat 5575, lon -3762, "Страна"
    std::vector<std::uint8_t> cities = {7, 'X', 'N', 0xC7, 0x15, 0x4E, 0xF1};
    std::string name = "Страна";
    // No closing NUL is added, so the name has to end with the block.
    cities.insert(cities.end(), name.begin(), name.end());
    auto country = read_country(cities, 0);
    ASSERT_TRUE(country) << country.error();
    // Coordinates are signed 16-bit hundredths of a degree, lowest byte first: C7 15 is 0x15C7 =
    // 5575, or 55.75, and 4E F1 is 0xF14E = 61774, less 65536 is -3762, or -37.62.
    EXPECT_EQ(*country, city(55.75, -37.62, "", "", "Страна", "XN"));
    // One byte late, the 7-byte header swallows the first byte of the name, which then starts in
    // the middle of a letter. The ISO code would be "N" and 0xC7, broken as well, so this message
    // also shows that the name is checked first.
    EXPECT_EQ(read_country(cities, 1).error().message, "Error parsing string");
    // Six bytes are left, one fewer than the header needs.
    EXPECT_EQ(read_country(cities, static_cast<std::uint32_t>(cities.size()) - 6).error().message,
              "Invalid header buffer length: 6");
    EXPECT_EQ(read_country(cities, static_cast<std::uint32_t>(cities.size()) + 1).error().message,
              "Bad country offset");
}

// The search returns the first position from min to max whose entry is not below the address, or
// max + 1 if there is none, and it stops at the size of the index.
TEST(LookupAddress, MainIndexSearchNeverLeavesTheIndex) {
    const std::vector<std::uint32_t> m_idx = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    struct Case {
        std::uint32_t ip, min, max, want;
    };
    // For 11, entry 0 (10) is below and entry 1 (20) is not, so the answer is 1. With 121 in 3..5
    // no entry is high enough and the answer is 6. In the last row min is already past the 12
    // entries and comes back unchanged, with nothing read.
    for (const auto& c : std::vector<Case>{{5, 0, 11, 0},
                                           {10, 0, 11, 0},
                                           {11, 0, 11, 1},
                                           {100, 0, 11, 9},
                                           {101, 0, 11, 10},
                                           {121, 0, 11, 12},
                                           {121, 3, 5, 6},
                                           {35, 5, 11, 5},
                                           {121, 0, 40, 12},  // max past the end: stops at the end
                                           {1, 30, 40, 30}}) {
        EXPECT_EQ(search_index(m_idx, c.ip, c.min, c.max), c.want) << c.ip << " in " << c.min << ".." << c.max;
    }
}

}  // namespace
}  // namespace geolocate
