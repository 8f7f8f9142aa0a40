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

// Key of record i: the low three bytes of its first address.
inline std::uint32_t record_key(const CityDatabase& db, std::uint64_t i) {
    return boost::endian::load_big_u24(db.db.data() + i * db.block_len);
}

// Records this many bytes long or shorter (a main-index block, or a slice's
// few dozen records on a file of millions) are fetched whole before they are
// searched, so that their cache lines arrive together rather than one search
// step after another; that is most of the direct search's gain over the
// indexed one. Longer runs are left to the search.
inline constexpr std::size_t prefetched_records_bytes = 512;

inline void prefetch_records(const CityDatabase& db, std::uint64_t from, std::uint64_t to) {
    constexpr std::uintptr_t cache_line_bytes = 64;
    const std::size_t bytes = (to - from) * db.block_len;
    if (bytes > prefetched_records_bytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(db.db.data() + from * db.block_len);
    for (std::uintptr_t line = begin & ~(cache_line_bytes - 1); line < begin + bytes; line += cache_line_bytes) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

// First record in [from, hi) whose key is above target, or hi, for records
// in address order and from < hi (no branch on the keys, so no
// mispredictions).
inline std::uint64_t records_upper_bound(const CityDatabase& db, std::uint32_t target, std::uint64_t from,
                                         std::uint64_t hi) {
    std::uint64_t base = from;
    std::uint64_t len = hi - from;
    while (len > 1) {
        const std::uint64_t half = len / 2;
        base = record_key(db, base + half) <= target ? base + half : base;
        len -= half;
    }
    return base + (record_key(db, base) <= target ? 1 : 0);
}

// The direct search for ip, whose first byte is one of
// db.direct_first_bytes. Reads two adjacent table entries and the records of
// one window; no bounds to check, the loader built the table inside them.
inline std::uint64_t direct_record_number(const CityDatabase& db, std::uint32_t ip) {
    const std::uint32_t* entry = db.slice_index.data() + slice_entry(ip);
    const std::uint64_t begin = entry[0];
    const std::uint64_t end = entry[1];
    if (begin == end) return begin;
    prefetch_records(db, begin, end);
    // Records before the window start below ip's slice and those after it
    // above it: the answer is the window's first record above ip.
    return records_upper_bound(db, ip & 0xFFFFFF, begin, end);
}

}  // namespace geolocate
