// Random damage to good files: whatever a file holds, loading it and looking
// addresses up in it must give an answer or an error, never a crash or a
// read outside the loaded blocks (the sanitizer tree turns any such read into
// a failure).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "city_database.h"
#include "lookup.h"
#include "test_support.h"

namespace geolocate {
namespace {

using testing::ip;
using testing::TempDir;

// The number of mutated files per fixture; the time limit below ends the run
// earlier on a slow (instrumented) build.
constexpr int rounds_per_fixture = 600;
constexpr auto time_per_fixture = std::chrono::seconds(4);

std::vector<testkit::Built> fixtures() {
    std::vector<testkit::Built> out;

    auto world = testing::small_world();
    world.ranges = {
        {ip("5.10.0.0"), "ostra", "", {}},    {ip("5.10.128.0"), "vella", "", {}},
        {ip("5.11.0.0"), "", "north", {}},    {ip("5.12.0.0"), "", "", {}},
        {ip("31.0.0.0"), "donetsk", "", {}},  {ip("31.2.0.0"), "simferopol", "", {}},
        {ip("31.6.0.0"), "", "east", {}},     {ip("192.168.0.0"), "", "", {}},
        {ip("200.1.0.0"), "kherson", "", {}},
    };
    world.range = 2;
    out.push_back(testkit::build(world));

    auto sparse = testing::small_world();
    sparse.fill_first_bytes = false;
    sparse.id_len = 1;
    sparse.b_idx_len = 40;
    sparse.range = 3;
    sparse.ranges.clear();
    for (std::uint32_t i = 0; i < 24; ++i) {
        sparse.ranges.push_back(
            {ip("7.0.0.0") + (i << 14), "", "", std::uint32_t{i % 3 ? 0u : 9u}});
    }
    out.push_back(testkit::build(sparse));

    auto wide = testing::small_world();
    wide.id_len = 6;
    wide.range = 5;
    std::mt19937 rng(7);
    const char* keys[] = {"ostra", "vella", "lugansk", "sevastopol"};
    for (int i = 0; i < 150; ++i) {
        std::uint32_t start = ((1 + rng() % 60) << 24) | (rng() & 0xFFFF00);
        testkit::AddressRange r{start, keys[rng() % 4], "", {}};
        if (rng() % 5 == 0) r = {start, "", "east", {}};
        wide.ranges.push_back(r);
    }
    // Duplicated starts are dropped: the builder refuses them.
    std::sort(wide.ranges.begin(), wide.ranges.end(),
              [](auto& a, auto& b) { return a.start < b.start; });
    wide.ranges.erase(std::unique(wide.ranges.begin(), wide.ranges.end(),
                                  [](auto& a, auto& b) { return a.start == b.start; }),
                      wide.ranges.end());
    out.push_back(testkit::build(wide));
    return out;
}

// A value that is likely to sit on a boundary: 0, small, near a block size,
// or anything at all.
std::uint32_t nasty(std::mt19937& rng, std::uint64_t near) {
    switch (rng() % 6) {
        case 0:
            return 0;
        case 1:
            return rng() % 16;
        case 2:
            return static_cast<std::uint32_t>(near + rng() % 5) - 2;
        case 3:
            return static_cast<std::uint32_t>(near / 2 + rng() % 3);
        case 4:
            return 0xFFFFFFFFu - rng() % 4;
        default:
            return static_cast<std::uint32_t>(rng());
    }
}

void put_le3(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 3 && at + i < block.size(); ++i)
        block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Damage that keeps the file loadable more often than not: indexes, record
// identifiers and offsets inside the name blocks, header counts.
void mutate_fields(testkit::RawDatabase& raw, std::mt19937& rng) {
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
        switch (rng() % 10) {
            case 0:
                if (!raw.b_idx.empty())
                    raw.b_idx[rng() % raw.b_idx.size()] = nasty(rng, raw.db_items);
                break;
            case 1:
                if (!raw.m_idx.empty())
                    raw.m_idx[rng() % raw.m_idx.size()] = nasty(rng, 0x05000000);
                break;
            case 2:
                if (!raw.db.empty()) {
                    std::size_t block_len = 3 + std::size_t{raw.id_len};
                    std::size_t record = rng() % (raw.db.size() / block_len);
                    std::uint32_t id = nasty(rng, raw.city_size);
                    for (std::size_t i = 0; i < 3 && i < raw.id_len; ++i) {
                        raw.db[record * block_len + 3 + i] =
                            static_cast<std::uint8_t>(id >> (8 * (2 - i)));
                    }
                }
                break;
            case 3:
                if (!raw.cities.empty())
                    put_le3(raw.cities, rng() % raw.cities.size(), nasty(rng, raw.region_size));
                break;
            case 4:
                if (!raw.regions.empty())
                    put_le3(raw.regions, rng() % raw.regions.size(), nasty(rng, raw.city_size));
                break;
            case 5:
                raw.country_size = nasty(rng, raw.city_size);
                break;
            case 6:
                raw.range = static_cast<std::uint16_t>(1 + rng() % 40);
                break;
            case 7: {
                // Shrink or grow an index together with its count.
                auto len = static_cast<std::uint16_t>(1 + rng() % (raw.m_idx.size() + 3));
                raw.m_idx.resize(len, nasty(rng, 0));
                raw.m_idx_len = len;
                break;
            }
            case 8: {
                auto len = static_cast<std::uint8_t>(1 + rng() % 255);
                raw.b_idx.resize(len, nasty(rng, raw.db_items));
                raw.b_idx_len = len;
                break;
            }
            default:
                // Cut or pad a name block and declare its new size.
                if (rng() % 2) {
                    raw.cities.resize(rng() % (raw.cities.size() + 20),
                                      static_cast<std::uint8_t>(rng()));
                    raw.city_size = static_cast<std::uint32_t>(raw.cities.size());
                } else {
                    raw.regions.resize(rng() % (raw.regions.size() + 20),
                                       static_cast<std::uint8_t>(rng()));
                    raw.region_size = static_cast<std::uint32_t>(raw.regions.size());
                }
                break;
        }
    }
}

// Blind damage to the encoded bytes: flipped bytes, a cut, a copied stretch.
void mutate_bytes(std::vector<std::uint8_t>& bytes, std::mt19937& rng) {
    switch (rng() % 3) {
        case 0: {
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i)
                bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
        }
        case 1:
            bytes.resize(rng() % bytes.size());
            break;
        default: {
            std::size_t from = rng() % bytes.size();
            std::size_t to = rng() % bytes.size();
            std::size_t len =
                std::min<std::size_t>({rng() % 64, bytes.size() - from, bytes.size() - to});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), len,
                        bytes.begin() + static_cast<std::ptrdiff_t>(to));
            break;
        }
    }
}

std::vector<std::string> probe_addresses(const testkit::RawDatabase& raw, std::mt19937& rng) {
    std::vector<std::string> out;
    for (std::uint32_t first = 1; first < 256; ++first) {
        std::uint32_t low = rng() % 3 == 0 ? 0 : rng() % 2 ? 0xFFFFFF : rng() & 0xFFFFFF;
        out.push_back(testkit::format_ipv4((first << 24) | low));
    }
    // Starts of records and their neighbours, under a few first bytes.
    for (std::size_t at = 0; at + 3 <= raw.db.size() && out.size() < 500; at += 3 + raw.id_len) {
        std::uint32_t low = (std::uint32_t{raw.db[at]} << 16) |
                            (std::uint32_t{raw.db[at + 1]} << 8) | raw.db[at + 2];
        std::uint32_t first = 1 + rng() % 60;
        for (std::uint32_t d : {0u, 1u, 0xFFFFFFFFu})
            out.push_back(testkit::format_ipv4((first << 24) | ((low + d) & 0xFFFFFF)));
    }
    return out;
}

TEST(DamagedFiles, NeverCrashOrReadOutsideTheBlocks) {
    TempDir dir;
    std::mt19937 rng(0x5eed);
    const auto path = dir.file("fuzz.dat");
    int loaded = 0;
    int answered = 0;
    for (const auto& fixture : fixtures()) {
        const auto deadline = std::chrono::steady_clock::now() + time_per_fixture;
        for (int round = 0;
             round < rounds_per_fixture && std::chrono::steady_clock::now() < deadline; ++round) {
            auto raw = fixture.raw;
            if (rng() % 4 != 0) mutate_fields(raw, rng);
            auto bytes = testkit::encode(raw);
            if (rng() % 3 == 0) mutate_bytes(bytes, rng);
            testkit::write_file(path, bytes);

            auto db = read_database_file(path);
            if (db.has_error()) {
                EXPECT_FALSE(db.error().message.empty());
                continue;
            }
            ++loaded;
            std::optional<CityDatabase> image(std::move(*db));
            for (const auto& address : probe_addresses(raw, rng)) {
                auto got = lookup_address(image, address);
                if (got && *got && ++answered % 16 == 0) {
                    // Whatever the damage, a located answer is text that
                    // round-trips through its JSON form (checked on a
                    // sample: the JSON work costs more than the lookup).
                    auto back = from_json_text(to_json_text(*got));
                    ASSERT_TRUE(back) << back.error();
                    EXPECT_EQ(*back, *got);
                }
            }
        }
    }
    // The damage must leave enough files loadable, and enough addresses
    // located, for the lookups to be exercised at all.
    EXPECT_GT(loaded, 50) << "answered " << answered;
    EXPECT_GT(answered, 500);
}

}  // namespace
}  // namespace geolocate
