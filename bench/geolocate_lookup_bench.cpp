// City-database lookups per second on one thread, beside a plain
// std::upper_bound over the same number of sorted range starts.
//
//   geolocate_lookup_bench [--ranges=N] [--addresses=N] [--repetitions=N]
//                          [--lookups=N]
//
// Builds a file of N address ranges (2 million unless told) over a few
// hundred countries and tens of thousands of cities, loads it as the server
// does, and looks up random addresses of the covered space. Each repetition
// runs, in turn on the same addresses:
//   reference  std::upper_bound over the sorted starts (numbers, no parsing)
//   locate     find_location_id: the address text to its record identifier
//              under the read lock (parse, the slice table, one slice's
//              records)
//   lookup     lookup_address: the same, plus the names read into a
//              GeoLocation (the result texts are allocated)
// and prints each rate; at the end the medians and the median ratios to the
// reference of the same repetition.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "city_database.h"
#include "db_builder.h"
#include "lookup.h"

namespace {

namespace testkit = geolocate::testkit;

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

// Full start addresses of the records, in file order: the reference's array.
std::vector<std::uint32_t> record_starts(const testkit::RawDatabase& raw) {
    std::vector<std::uint32_t> starts;
    const std::size_t block_len = 3 + std::size_t{raw.id_len};
    for (std::size_t first = 1; first < raw.b_idx.size(); ++first) {
        for (std::uint32_t i = raw.b_idx[first - 1]; i < raw.b_idx[first]; ++i) {
            const std::uint8_t* p = &raw.db[i * block_len];
            starts.push_back(static_cast<std::uint32_t>(first << 24) | (std::uint32_t{p[0]} << 16) |
                             (std::uint32_t{p[1]} << 8) | p[2]);
        }
    }
    return starts;
}

// Runs `one` over `lookups` addresses (cycling through the list) and returns
// lookups per second. The sum of the answers keeps the work from being
// optimised away.
template <typename One>
double rate(std::size_t lookups, std::size_t addresses, std::uint64_t& sink, One&& one) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    for (std::size_t i = 0, k = 0; i < lookups; ++i) {
        sum += one(k);
        if (++k == addresses) k = 0;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    sink += sum;
    return static_cast<double>(lookups) / took.count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string per_second(double rate) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << rate / 1e6 << "M/s";
    return out.str();
}

std::uint32_t option(const std::string& arg, const std::string& name, std::uint32_t value) {
    return arg.rfind(name, 0) == 0 ? static_cast<std::uint32_t>(std::stoul(arg.substr(name.size()))) : value;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t range_count = 2'000'000;
    std::uint32_t address_count = 1 << 16;
    std::uint32_t repetitions = 11;
    std::uint32_t lookups = 2'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        range_count = option(arg, "--ranges=", range_count);
        address_count = option(arg, "--addresses=", address_count);
        repetitions = option(arg, "--repetitions=", repetitions);
        lookups = option(arg, "--lookups=", lookups);
    }
    if (address_count == 0 || repetitions == 0 || lookups == 0) {
        std::cerr << "--addresses, --repetitions and --lookups must be positive\n";
        return 2;
    }

    std::mt19937 rng(2026);
    std::string dir_pattern = (std::filesystem::temp_directory_path() / "geolocate-bench-XXXXXX").string();
    if (!::mkdtemp(dir_pattern.data())) {
        std::cerr << "mkdtemp failed\n";
        return 1;
    }
    const std::filesystem::path dir = dir_pattern;
    const auto file = dir / "cities.dat";
    std::vector<std::uint32_t> starts;
    {
        auto built = testkit::build(realistic_world(range_count, rng));
        testkit::write_file(file, testkit::encode(built.raw));
        starts = record_starts(built.raw);
        std::cout << "database: " << built.raw.db_items << " records, range " << built.raw.range << ", "
                  << std::filesystem::file_size(file) / (1 << 20) << " MiB\n";
    }
    auto loaded = geolocate::load_database(file);
    std::filesystem::remove_all(dir);
    if (!loaded) {
        std::cerr << "load failed: " << loaded.error() << "\n";
        return 1;
    }

    std::vector<std::string> texts;
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < address_count; ++i) {
        std::uint32_t first = 1 + rng() % 222;
        if (first == 10 || first == 127) ++first;
        numbers.push_back((first << 24) | (rng() & 0xFFFFFF));
        texts.push_back(testkit::format_ipv4(numbers.back()));
    }

    // The two halves must give what the whole lookup gives, or the figures
    // compare different work.
    std::size_t located = 0;
    {
        geolocate::DatabaseReader reader;
        for (const auto& text : texts) {
            auto id = geolocate::find_location_id(reader.database(), text);
            auto whole = geolocate::lookup_address(reader.database(), text);
            if (!id || !whole || geolocate::read_location(*reader.database(), *id).value() != whole.value()) {
                std::cerr << "find_location_id and lookup_address disagree on " << text << "\n";
                return 1;
            }
            located += whole.value() ? 1 : 0;
        }
    }
    std::cout << "addresses: " << texts.size() << ", located " << located << "; " << lookups
              << " lookups per run, " << repetitions << " repetitions\n";

    auto reference = [&](std::size_t k) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), numbers[k]) - starts.begin());
    };
    auto locate = [&](std::size_t k) -> std::uint64_t {
        geolocate::DatabaseReader reader;
        auto id = geolocate::find_location_id(reader.database(), texts[k]);
        return id ? *id : 0;
    };
    auto lookup = [&](std::size_t k) -> std::uint64_t {
        auto got = geolocate::lookup_address(texts[k]);
        return got && *got ? got.value()->city.size() + 1 : 0;
    };

    std::uint64_t sink = 0;
    std::vector<double> ref_rates, locate_rates, lookup_rates, locate_ratios, lookup_ratios;
    for (std::uint32_t rep = 0; rep < repetitions; ++rep) {
        ref_rates.push_back(rate(lookups, numbers.size(), sink, reference));
        locate_rates.push_back(rate(lookups, texts.size(), sink, locate));
        lookup_rates.push_back(rate(lookups / 8, texts.size(), sink, lookup));
        locate_ratios.push_back(locate_rates.back() / ref_rates.back());
        lookup_ratios.push_back(lookup_rates.back() / ref_rates.back());
        std::cout << "run " << std::setw(2) << rep + 1 << ": reference " << per_second(ref_rates.back())
                  << ", locate " << per_second(locate_rates.back()) << ", lookup "
                  << per_second(lookup_rates.back()) << "\n";
    }
    std::cout << std::fixed << std::setprecision(2) << "median: reference " << per_second(median(ref_rates))
              << ", locate " << per_second(median(locate_rates)) << " (ratio " << median(locate_ratios)
              << "), lookup " << per_second(median(lookup_rates)) << " (ratio " << median(lookup_ratios)
              << ")\n";
    // Printed so that the sums count as used.
    std::cout << "checksum " << sink % 1000 << "\n";
    return 0;
}
