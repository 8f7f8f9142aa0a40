// The lookup's record search against a plain transcription of the format's
// search, which looks over all the records of the address's first byte.
// Whatever shortcut the lookup takes (one main-index block, an index decoded
// at load time), it must name the same record for every address, on files of
// every shape: dense and sparse, blocks of unequal size, equal starts, and
// damaged indexes or records out of order, where it must fall back to the
// format's own search.
#include "lookup.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace geolocate {
namespace {

using testing::TempDir;
using Raw = testkit::RawDatabase;

std::size_t block_len(const Raw& raw) { return 3 + std::size_t{raw.id_len}; }

std::uint32_t key(const Raw& raw, std::uint64_t i) {
    const std::uint8_t* p = &raw.db[i * block_len(raw)];
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

void set_key(Raw& raw, std::uint64_t i, std::uint32_t value) {
    std::uint8_t* p = &raw.db[i * block_len(raw)];
    p[0] = static_cast<std::uint8_t>(value >> 16);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value);
}

// The main-index search as the format gives it, bounded by the index.
std::uint32_t reference_index(const std::vector<std::uint32_t>& m_idx, std::uint32_t ip, std::uint32_t min,
                              std::uint32_t max) {
    if (min >= m_idx.size()) return min;
    max = std::min<std::uint32_t>(max, static_cast<std::uint32_t>(m_idx.size() - 1));
    while (max - min > 8) {
        std::uint32_t mid = (min + max) / 2;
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

// The identifier the format's search gives for ip (0: no location), or
// nullopt where the indexes point outside the records.
std::optional<std::uint32_t> reference_id(const Raw& raw, std::uint32_t ip) {
    const std::uint32_t first = ip >> 24;
    if (first == 0 || first == 10 || first == 127 || first >= raw.b_idx_len) return 0;
    std::uint32_t lo = raw.b_idx[first - 1];
    std::uint32_t hi = raw.b_idx[first];
    const std::uint64_t count = raw.db.size() / block_len(raw);
    if (lo > hi || hi > count) return std::nullopt;
    if (lo == hi) return 0;
    if (hi - lo > raw.range && lo / raw.range < raw.m_idx.size()) {
        std::uint32_t part = reference_index(raw.m_idx, ip, lo / raw.range, hi / raw.range - 1);
        std::uint32_t upper = part <= raw.m_idx_len ? raw.db_items : (part + 1) * raw.range;
        lo = std::max(part * raw.range, lo);
        hi = std::min(upper, hi);
        if (hi < lo) return std::nullopt;
    }
    const std::uint32_t target = ip & 0xFFFFFF;
    std::uint64_t n;
    if (hi - lo < 2) {
        n = std::uint64_t{lo} + 1;
    } else {
        // Binary steps down to 8 records, then one by one; an address equal
        // to a record's start belongs to that record.
        while (hi - lo > 8) {
            std::uint32_t mid = (lo + hi) / 2;
            if (target >= key(raw, mid)) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        n = lo;
        while (n < hi && key(raw, n) <= target) ++n;
    }
    if (n == 0 || n > count) return 0;
    std::uint32_t id = 0;
    const std::uint8_t* p = &raw.db[(n - 1) * block_len(raw) + 3];
    for (std::size_t i = 0; i < std::min<std::size_t>(raw.id_len, 3); ++i) id = (id << 8) | p[i];
    return id;
}

// Addresses where a search goes wrong if it is off by one: every record's
// start and its neighbours (under the first byte it is filed under, and the
// next), block and first-byte boundaries, main-index values, and random
// addresses.
std::vector<std::uint32_t> probe_addresses(const Raw& raw, std::mt19937& rng) {
    std::vector<std::uint32_t> out;
    auto around = [&out](std::uint32_t ip) {
        for (std::uint32_t d : {0xFFFFFFFFu, 0u, 1u}) out.push_back(ip + d);
    };
    for (std::uint32_t first = 1; first < raw.b_idx.size(); ++first) {
        around(first << 24);
        for (std::uint32_t i = raw.b_idx[first - 1]; i < raw.b_idx[first] && i < raw.db_items; ++i) {
            around((first << 24) | key(raw, i));
        }
    }
    for (std::uint32_t v : raw.m_idx) around(v);
    // Where the top 16 bits change, in the first bytes that hold records.
    for (std::uint32_t first = 1; first < raw.b_idx.size(); ++first) {
        if (raw.b_idx[first - 1] == raw.b_idx[first]) continue;
        for (std::uint32_t second = 0; second < 256; ++second) around((first << 24) | (second << 16));
    }
    for (int i = 0; i < 2000; ++i) out.push_back(static_cast<std::uint32_t>(rng()));
    return out;
}

// What the loader must make of a shape's first bytes: search all those that
// hold records with its own table, or refuse it for at least one of them.
enum class Direct { all, some_refused, either };

struct Shape {
    std::string name;
    Direct direct;
    std::uint16_t range;
    std::uint8_t id_len;
    bool fill_first_bytes;
    std::uint32_t ranges;      // how many ranges to draw
    std::uint32_t first_bytes;  // drawn from 1 .. first_bytes
    // Damage or rearrangement of the built file; may be empty.
    std::function<void(Raw&, std::mt19937&)> change;
};

Raw build_shape(const Shape& shape, std::mt19937& rng) {
    testkit::Description d;
    d.range = shape.range;
    d.id_len = shape.id_len;
    d.fill_first_bytes = shape.fill_first_bytes;
    const std::uint32_t id_limit = shape.id_len >= 3 ? 1u << 24 : 1u << (8 * shape.id_len);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t i = 0; i < shape.ranges; ++i) {
        const std::uint32_t first = 1 + rng() % shape.first_bytes;
        // Clusters of nearby starts as well as scattered ones.
        const std::uint32_t low = rng() % 3 ? rng() & 0xFFFFFF : (rng() % 64) << 8;
        starts.push_back((first << 24) | low);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (std::uint32_t start : starts) {
        d.ranges.push_back({start, "", "", std::uint32_t(rng() % 4 == 0 ? 0 : rng() % id_limit)});
    }
    Raw raw = testkit::build(d).raw;
    if (shape.change) shape.change(raw, rng);
    return raw;
}

// Copies the start of the record before it into some records, so that runs
// of equal starts appear, some of them across block boundaries.
void repeat_starts(Raw& raw, std::mt19937& rng) {
    for (std::uint32_t i = 1; i < raw.db_items; ++i) {
        const bool at_boundary = (i % raw.range) <= 1 || (i % raw.range) == raw.range - 1u;
        if (rng() % (at_boundary ? 3 : 10) == 0) set_key(raw, i, key(raw, i - 1));
    }
}

// Moves starts onto the first and last address of their top 16 bits where
// the order allows, which gives starts at those edges and runs of equal
// starts across them.
void starts_on_second_byte_edges(Raw& raw, std::mt19937& rng) {
    for (std::uint32_t first = 1; first < raw.b_idx.size(); ++first) {
        const std::uint32_t lo = raw.b_idx[first - 1], hi = raw.b_idx[first];
        for (std::uint32_t i = lo + 1; i < hi; ++i) {
            if (rng() % 3 == 0) set_key(raw, i, std::max(key(raw, i - 1), key(raw, i) & 0xFF0000));
        }
        for (std::uint32_t i = hi; i-- > lo + 1;) {
            if (rng() % 4 == 0 && i + 1 < hi) set_key(raw, i, std::min(key(raw, i + 1), key(raw, i) | 0xFFFF));
        }
    }
}

// The main index a correct file has for its records as they now are: entry
// j is the full start of record (j + 1) * range.
void rebuild_main_index(Raw& raw) {
    for (std::uint32_t first = 1; first < raw.b_idx.size(); ++first) {
        for (std::uint32_t i = raw.b_idx[first - 1]; i < raw.b_idx[first]; ++i) {
            if (i % raw.range == 0 && i > 0) raw.m_idx[i / raw.range - 1] = (first << 24) | key(raw, i);
        }
    }
}

TEST(RecordSearch, NamesTheRecordTheFullSearchNames) {
    const std::vector<Shape> shapes = {
        {"dense, one record per block", Direct::all, 1, 3, true, 3000, 60, {}},
        {"dense, small blocks", Direct::all, 3, 3, true, 3000, 60, {}},
        {"dense, blocks of 16, wide records", Direct::all, 16, 5, true, 6000, 30, {}},
        {"dense, blocks of 31", Direct::all, 31, 3, true, 20000, 100, {}},
        {"dense, blocks larger than a first byte", Direct::all, 1000, 3, true, 4000, 200, {}},
        {"sparse, narrow identifiers", Direct::all, 4, 1, false, 2000, 120, {}},
        {"sparse, two-byte identifiers", Direct::all, 7, 2, false, 3000, 220, {}},
        {"few records in many first bytes", Direct::all, 2, 3, false, 150, 223, {}},
        {"equal starts", Direct::either, 8, 3, true, 5000, 40, repeat_starts},
        {"equal starts, sparse", Direct::either, 5, 4, false, 3000, 90, repeat_starts},
        {"main index cut to half", Direct::either, 6, 3, true, 4000, 50,
         [](Raw& raw, std::mt19937&) {
             raw.m_idx.resize(std::max<std::size_t>(1, raw.m_idx.size() / 2));
             raw.m_idx_len = static_cast<std::uint16_t>(raw.m_idx.size());
         }},
        {"main index of random values, sorted", Direct::some_refused, 9, 3, true, 4000, 50,
         [](Raw& raw, std::mt19937& rng) {
             for (auto& v : raw.m_idx) v = static_cast<std::uint32_t>(rng());
             std::sort(raw.m_idx.begin(), raw.m_idx.end());
         }},
        {"main index of random values", Direct::some_refused, 9, 3, true, 4000, 50,
         [](Raw& raw, std::mt19937& rng) {
             for (auto& v : raw.m_idx) v = static_cast<std::uint32_t>(rng());
         }},
        {"main index one entry off", Direct::some_refused, 10, 3, true, 4000, 50,
         [](Raw& raw, std::mt19937&) { std::rotate(raw.m_idx.begin(), raw.m_idx.begin() + 1, raw.m_idx.end()); }},
        {"records out of order in some first bytes", Direct::some_refused, 6, 3, true, 6000, 40,
         [](Raw& raw, std::mt19937& rng) {
             for (int k = 0; k < 30; ++k) {
                 std::uint32_t a = rng() % raw.db_items, b = rng() % raw.db_items;
                 std::uint32_t ka = key(raw, a);
                 set_key(raw, a, key(raw, b));
                 set_key(raw, b, ka);
             }
         }},
        {"first and last record of first bytes out of order", Direct::some_refused, 4, 3, true, 4000, 40,
         [](Raw& raw, std::mt19937&) {
             for (std::uint32_t first = 1; first + 1 < raw.b_idx.size(); first += 2) {
                 const std::uint32_t lo = raw.b_idx[first - 1], hi = raw.b_idx[first];
                 if (hi - lo < 3) continue;
                 if (first % 4 == 1) {
                     set_key(raw, hi - 1, key(raw, hi - 2) - 1);
                 } else {
                     set_key(raw, lo, key(raw, lo + 1) + 1);
                 }
             }
         }},
        {"first-byte index damaged", Direct::either, 5, 3, true, 3000, 40,
         [](Raw& raw, std::mt19937& rng) {
             raw.b_idx[3] = raw.db_items + 1;
             raw.b_idx[7] = raw.b_idx[8] + 2;
             for (int k = 0; k < 5; ++k) raw.b_idx[10 + rng() % 20] = rng() % raw.db_items;
         }},
        {"equal starts on second-byte edges", Direct::all, 12, 3, true, 8000, 20,
         [](Raw& raw, std::mt19937& rng) {
             starts_on_second_byte_edges(raw, rng);
             rebuild_main_index(raw);
         }},
        {"equal starts on second-byte edges, sparse, blocks of 1", Direct::all, 1, 2, false, 3000, 60,
         [](Raw& raw, std::mt19937& rng) {
             starts_on_second_byte_edges(raw, rng);
             rebuild_main_index(raw);
         }},
        // Records in order and a main index in order, but one that no longer
        // matches them: the file's search answers otherwise than the records
        // alone would, and the table must not be used there.
        {"equal starts on second-byte edges, main index of the old starts", Direct::some_refused, 12, 3, true,
         8000, 20, starts_on_second_byte_edges},
    };

    TempDir dir;
    std::mt19937 rng(0xb10c);
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Raw raw = build_shape(shape, rng);
        auto db = read_database_file(dir.write("shape.dat", testkit::encode(raw)));
        ASSERT_TRUE(db) << db.error();
        const std::optional<CityDatabase> loaded(std::move(*db));
        // The table must be in use where the file allows it (or the
        // comparison below shows nothing about it), and refused where a
        // damaged index makes the file's own search answer otherwise.
        bool all_direct = true;
        for (std::uint32_t first = 1; first < raw.b_idx.size(); ++first) {
            if (raw.b_idx[first - 1] < raw.b_idx[first]) all_direct &= loaded->direct_first_bytes[first];
        }
        if (shape.direct != Direct::either) {
            EXPECT_EQ(all_direct, shape.direct == Direct::all);
        }
        int compared = 0;
        for (std::uint32_t ip : probe_addresses(raw, rng)) {
            const std::string text = testkit::format_ipv4(ip);
            auto got = find_location_id(loaded, text);
            auto want = reference_id(raw, ip);
            if (!want) {
                ASSERT_TRUE(got.has_error()) << text << " gave " << got.value();
                continue;
            }
            ASSERT_FALSE(got.has_error()) << text << ": " << got.error();
            ASSERT_EQ(*got, *want) << text;
            ++compared;
        }
        EXPECT_GT(compared, 1000);
    }
}

}  // namespace
}  // namespace geolocate
