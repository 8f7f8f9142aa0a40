// Shared helpers of the geolocation tests: a private temporary directory
// and a small world of countries, regions and cities.
#pragma once

#include "city_database.h"
#include "db_builder.h"
#include "geo_location.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace geolocate::testing {

// A directory of its own per test process, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "geolocate-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }

    std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        auto p = file(name);
        testkit::write_file(p, bytes);
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::uint32_t ip(const std::string& text) { return testkit::parse_ipv4(text); }

// Countries, regions and cities shared by the lookup tests. Coordinates are
// chosen to be exact in the file's fixed-point units.
inline testkit::Description small_world() {
    testkit::Description d;
    d.countries = {
        {"north", 7, "XN", 55.75, 37.62, "Северия", "Severia"},
        {"east", 9, "XE", 48.0, 37.8, "Восточная страна", "East Land"},
    };
    d.regions = {
        {"river", "north", 501, "Речная область", "River", "XN-R"},
        {"donetsk", "east", 601, "Донецкая область", "Donetsk", "XE-D"},
        {"donetsk_space", "east", 602, "Донецкая область ", "Donetsk", "XE-DS"},
        {"crimea", "east", 603, "Автономная Республика Крым", "Crimea", "XE-C"},
        {"lugansk", "east", 604, "Луганская область", "Lugansk", "XE-L"},
        {"kherson", "east", 605, "Херсонская область", "Kherson", "XE-K"},
        {"sevastopol", "east", 606, "Севастополь", "Sevastopol", "XE-S"},
    };
    d.cities = {
        {"ostra", "river", 9001, 55.01234, 37.56789, "Остра", "Ostra"},
        {"vella", "river", 9002, -54.25, -139.125, "Велла", "Vella"},
        {"donetsk", "donetsk", 9003, 48.0159, 37.80285, "Донецк", "Donetsk"},
        {"donetsk_space", "donetsk_space", 9004, 48.1, 37.9, "Посёлок", "Village"},
        {"simferopol", "crimea", 9005, 44.95719, 34.11079, "Симферополь", "Simferopol"},
        {"lugansk", "lugansk", 9006, 48.56705, 39.31706, "Луганск", "Lugansk"},
        {"kherson", "kherson", 9007, 46.63695, 32.61458, "Херсон", "Kherson"},
        {"sevastopol", "sevastopol", 9008, 44.58883, 33.5224, "Севастополь", "Sevastopol"},
    };
    return d;
}

}  // namespace geolocate::testing
