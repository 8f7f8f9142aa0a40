// The city database loader (the file a deployment installs, or one damaged in
// transit) and lookups against whatever it accepts.
//
// Checks: a file either loads or fails with a message; every lookup of an
// accepted file gives a location, none, or an error with a message, never a
// read outside its blocks (the sanitizers watch); the two halves of a lookup
// (find_location_id, read_location) give what the whole lookup gives.
#include "support/fuzz_support.h"
#include "support/memory_file.h"

#include "city_database.h"
#include "lookup.h"

#include <fmt/format.h>

using kalvero_fuzz::check;
using namespace geolocate;

namespace {

void check_lookup(const std::optional<CityDatabase>& db, const std::string& ip) {
    auto whole = lookup_address(db, ip);
    if (!whole) {
        check(!whole.error().message.empty(), "lookup error without a message");
    }
    auto id = find_location_id(db, ip);
    if (!id) {
        check(!whole.has_value(), "lookup succeeded where its first half failed");
        return;
    }
    auto location = read_location(*db, *id);
    if (!location) {
        check(!whole.has_value(), "lookup succeeded where its second half failed");
        return;
    }
    check(whole.has_value() && *whole == *location, "lookup differs from its two halves");
}

std::string dotted(std::uint32_t ip) {
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kalvero_fuzz::MemoryFile file(data, size);
    check(file.ok(), "memfd_create failed");
    auto loaded = read_database_file(file.path());
    if (!loaded) {
        check(!loaded.error().message.empty(), "load error without a message");
        return 0;
    }
    const std::optional<CityDatabase> db(std::move(*loaded));
    // Addresses at and around the index entries, the first-byte boundaries,
    // and a few fixed ones.
    std::vector<std::uint32_t> ips = {0x01020304, 0x08080808, 0x7F000001, 0xC0A80001, 0xFFFFFFFF, 0};
    for (std::size_t i = 0; i < db->m_idx.size() && i < 8; ++i) {
        ips.push_back(db->m_idx[i]);
        ips.push_back(db->m_idx[i] - 1);
    }
    for (std::uint32_t first = 0; first < 256 && first < db->b_idx_len + 2u; first += 37) {
        ips.push_back(first << 24 | 0x000100);
    }
    for (std::uint32_t ip : ips) check_lookup(db, dotted(ip));
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "01.2.3.4", "1.2.3.4 "}) {
        check_lookup(db, text);
    }
    return 0;
}
