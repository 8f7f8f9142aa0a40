// Finding the record whose address range holds an address.
//
// Two searches name the same record. The indexed search follows the file's
// own indexes (first-byte index, main index, one block of records) and works
// on any image, damaged ones included. The direct search reads a table the
// loader derives from the records (the slice index of CityDatabase): two
// adjacent entries, then the few records that share the address's slice.
// The loader enables it only for the first bytes where it has proved that
// both searches agree on every address.
//
// Both answer a record number n: record n - 1 holds the address, and 0
// means no location.
#pragma once

#include "city_database.h"
#include "error.h"

#include <boost/endian/conversion.hpp>

#include <cstdint>

namespace geolocate {

// The indexed search for ip, whose first byte is at least 1 and below
// b_idx_len. Errors are those of a damaged index ("Error getting min",
// "Error getting max", "Bad first-byte index", "Bad main index").
Result<std::uint64_t> indexed_record_number(const CityDatabase& db, std::uint32_t ip);

// The slice index cuts each first byte into slices of equal size, by the
// next slice_bits bits of the address; per first byte it holds one entry
// per slice and one for the end of the first byte's records. With 8 bits
// the whole table is 257 KiB, small enough to stay in a core's own cache;
// wider slices (a table of 1 or 4 MiB, windows of fewer records) measured
// slower, as the table then misses the cache as often as the records do.
inline constexpr unsigned slice_bits = 8;
inline constexpr std::size_t slice_entries = (std::size_t{1} << slice_bits) + 1;

// Position in the slice index of the entry of ip's slice.
inline std::size_t slice_entry(std::uint32_t ip) {
    return std::size_t{ip >> 24} * slice_entries + ((ip & 0xFFFFFF) >> (24 - slice_bits));
}

// The slice index and its first bytes for db (whose ordered_first_bytes
// and m_idx_ordered are already set): a first byte is enabled only where its
// records are in address order and the direct search, checked at every
// address where the indexed search changes the block it searches, and at
// each end of that range, names what the indexed search names. Between two
// such addresses the indexed search's block stays fixed and both answers
// move only with the position in the ordered records, so agreeing at the
// ends means agreeing everywhere.
void build_slice_index(CityDatabase& db);

// Small windows (a few dozen records on a file of millions) are fetched whole
// before they are searched, so that their cache lines arrive together rather
// than one search step after another; that is most of the direct search's
// gain over the indexed one.
inline constexpr std::size_t direct_prefetch_bytes = 512;

// The direct search for ip, whose first byte is one of
// db.direct_first_bytes. Reads two adjacent table entries and the records of
// one window; no bounds to check, the loader built the table inside them.
inline std::uint64_t direct_record_number(const CityDatabase& db, std::uint32_t ip) {
    const std::uint32_t* entry = db.slice_index.data() + slice_entry(ip);
    std::uint64_t base = entry[0];
    std::uint64_t len = entry[1] - base;
    const std::uint32_t target = ip & 0xFFFFFF;
    const std::size_t block_len = db.block_len;
    const std::uint8_t* records = db.db.data();
    auto key = [&](std::uint64_t i) { return boost::endian::load_big_u24(records + i * block_len); };
    if (len == 0) return base;
    const std::size_t window_bytes = len * block_len;
    if (window_bytes <= direct_prefetch_bytes) {
        const auto begin = reinterpret_cast<std::uintptr_t>(records + base * block_len);
        for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < begin + window_bytes; line += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
    }
    // Records before the window start below target's slice and those after
    // it above it: the answer is the window's first record above target.
    while (len > 1) {
        const std::uint64_t half = len / 2;
        base = key(base + half) <= target ? base + half : base;
        len -= half;
    }
    return base + (key(base) <= target ? 1 : 0);
}

}  // namespace geolocate
