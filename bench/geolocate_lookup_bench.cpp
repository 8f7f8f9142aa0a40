// Lookups per second on a generated city database of realistic size.
//
//   geolocate_lookup_bench [--ranges=N] [google benchmark flags]
//
// Builds a file of N address ranges (2 million unless told) over a few
// hundred countries and tens of thousands of cities, loads it as the server
// does, and looks up random addresses of the covered space, from one thread
// and from several at once (all under the shared read lock).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "city_database.h"
#include "db_builder.h"
#include "lookup.h"

namespace {

namespace testkit = geolocate::testkit;

std::vector<std::string> g_addresses;

testkit::Description realistic_world(std::uint32_t range_count, std::mt19937& rng) {
    testkit::Description d;
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const int countries = 250, regions_per_country = 10, cities_per_region = 12;
    // Names are built by appending: GCC 12 warns falsely (-Wrestrict) on
    // some chains of string concatenation.
    auto name = [](const char* prefix, const std::string& key) {
        std::string out = prefix;
        out += key;
        return out;
    };
    for (int c = 0; c < countries; ++c) {
        const std::string country = std::to_string(c);
        const std::string iso = {static_cast<char>('A' + c / 26), static_cast<char>('A' + c % 26)};
        d.countries.push_back({name("c", country), static_cast<std::uint8_t>(c % 256), iso,
                               uniform(-60, 70), uniform(-180, 180), name("Страна ", country),
                               name("Country ", country)});
        for (int r = 0; r < regions_per_country; ++r) {
            std::string region = country;
            region += '.';
            region += std::to_string(r);
            d.regions.push_back({region, name("c", country),
                                 static_cast<std::uint32_t>(c * 100 + r), name("Область ", region),
                                 name("Region ", region), name("", iso)});
            for (int k = 0; k < cities_per_region; ++k) {
                std::string city = region;
                city += '.';
                city += std::to_string(k);
                d.cities.push_back({city, region, static_cast<std::uint32_t>(d.cities.size() + 1),
                                    uniform(-60, 70), uniform(-180, 180), name("Город ", city),
                                    name("City ", city)});
            }
        }
    }
    auto built_offsets = testkit::build(d);  // offsets of the records, to name ranges by identifier
    std::vector<std::uint32_t> ids;
    for (const auto& [key, at] : built_offsets.city_offsets) ids.push_back(at);
    for (const auto& [key, at] : built_offsets.country_offsets) ids.push_back(at);

    // Starts spread over the public first bytes, most ranges small as in a
    // real file, some without location.
    const std::uint32_t span = (223u << 24) / range_count;
    std::uint32_t start = 1u << 24;
    d.ranges.reserve(range_count);
    for (std::uint32_t i = 0; i < range_count; ++i) {
        std::uint32_t id = rng() % 20 == 0 ? 0 : ids[rng() % ids.size()];
        d.ranges.push_back({start, "", "", id});
        start += 1 + rng() % (2 * span);
        if (start >> 24 >= d.b_idx_len) break;
    }
    return d;
}

void BM_LookupAddress(benchmark::State& state) {
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    std::int64_t located = 0;
    for (auto _ : state) {
        auto got = geolocate::lookup_address(g_addresses[i++ % g_addresses.size()]);
        if (got && *got) ++located;
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["located"] =
        benchmark::Counter(static_cast<double>(located) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LookupAddress)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t range_count = 2'000'000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--ranges=", 0) == 0) {
            range_count = static_cast<std::uint32_t>(std::stoul(arg.substr(9)));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    std::mt19937 rng(2026);
    std::string dir_pattern =
        (std::filesystem::temp_directory_path() / "geolocate-bench-XXXXXX").string();
    if (!::mkdtemp(dir_pattern.data())) {
        std::cerr << "mkdtemp failed\n";
        return 1;
    }
    const std::filesystem::path dir = dir_pattern;
    const auto file = dir / "cities.dat";
    {
        auto built = testkit::build(realistic_world(range_count, rng));
        testkit::write_file(file, testkit::encode(built.raw));
        std::cerr << "database: " << built.raw.db_items << " records, range " << built.raw.range
                  << ", " << std::filesystem::file_size(file) / (1 << 20) << " MiB\n";
    }
    auto loaded = geolocate::load_database(file);
    std::filesystem::remove_all(dir);
    if (!loaded) {
        std::cerr << "load failed: " << loaded.error() << "\n";
        return 1;
    }

    for (int i = 0; i < (1 << 16); ++i) {
        std::uint32_t first = 1 + rng() % 222;
        if (first == 10 || first == 127) ++first;
        g_addresses.push_back(testkit::format_ipv4((first << 24) | (rng() & 0xFFFFFF)));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
