// The city database file ("SxG" city format) and the process-wide copy of it
// that every lookup reads.
//
// Thread safety: load_database() may run while lookups run in other threads;
// it reads and checks the file without any lock and takes the write lock only
// to swap the new image in. A DatabaseReader holds the read lock for as long
// as it lives, so the image it shows never changes under it.
//
// The read lock is taken without an atomic read-modify-write where the
// kernel allows: each reading thread marks a slot of its own, and the rare
// writer forces a memory barrier on every thread of the process
// (membarrier) before it looks at those marks. A locked instruction per
// lookup would order each lookup's memory reads after the previous one's,
// and on many cores make them all share one cache line.
#pragma once

#include "error.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace geolocate {

// The three record layouts that the lookup decodes at fixed positions. A file
// must list all three among its pack-format texts, or it is refused.
inline constexpr std::string_view country_pack_format =
    "T:id/c2:iso/n2:lat/n2:lon/b:name_ru/b:name_en";
inline constexpr std::string_view region_pack_format =
    "S:country_seek/M:id/b:name_ru/b:name_en/b:iso";
inline constexpr std::string_view city_pack_format =
    "M:region_seek/T:country_id/M:id/N5:lat/N5:lon/b:name_ru/b:name_en";

// A record is three address bytes and the identifier, and its length must fit
// the one-byte block_len.
inline constexpr std::uint8_t max_id_len = 252;

// Text of the error for a file that ends early (inside the header, or as the
// cause of a short block).
inline constexpr std::string_view early_eof_message = "unexpected end of file";

// The loaded file. Owns its blocks; the index blocks are decoded to numbers,
// the record array and the name blocks stay raw bytes.
struct CityDatabase {
    std::vector<std::uint32_t> b_idx;  // first-byte index: record numbers
    std::vector<std::uint32_t> m_idx;  // main index: IPv4 addresses
    std::vector<std::uint8_t> db;      // db_items records of block_len bytes
    std::vector<std::uint8_t> regions;
    std::vector<std::uint8_t> cities;  // country records, then city records

    std::uint32_t timestamp = 0;
    std::uint32_t db_items = 0;
    std::uint32_t region_size = 0;
    std::uint32_t city_size = 0;
    std::uint32_t country_size = 0;
    std::uint16_t m_idx_len = 0;
    std::uint16_t range = 0;
    std::uint16_t max_region = 0;
    std::uint16_t max_city = 0;
    std::uint16_t max_country = 0;
    std::uint16_t pack_size = 0;
    std::uint8_t version = 0;
    std::uint8_t parser_type = 0;
    std::uint8_t charset = 0;
    std::uint8_t b_idx_len = 0;
    std::uint8_t id_len = 0;
    std::uint8_t block_len = 0;

    // Not in the file: the first bytes whose records the loader found in
    // address order. Only for those may a lookup search the one main-index
    // block that holds the address; the others (a damaged file, or an image
    // not built by the loader, where every bit is clear) are searched over
    // all the records of their first byte, as the format describes.
    std::bitset<256> ordered_first_bytes;
    // Not in the file either: the main index is in ascending order, so that
    // its search may be a plain binary search.
    bool m_idx_ordered = false;
    // Not in the file: a table by the top 16 bits of an address, built by
    // the loader from the records (see record_search.h). For each first
    // byte f it holds 257 record numbers: entry s is the first record of f
    // whose start is at or above f.s.0.0, the last one the end of f's
    // records, so the records that can hold an address lie between two
    // adjacent entries. Only the first bytes of direct_first_bytes are
    // searched by it; the table is empty when there are none.
    std::bitset<256> direct_first_bytes;
    std::vector<std::uint32_t> slice_index;
};

// The first bytes of db whose records are in address order: their range of
// the first-byte index lies inside the record array and no record's start is
// below the one before it (equal starts allowed).
std::bitset<256> find_ordered_first_bytes(const CityDatabase& db);

// Reads and checks a city database file. Nothing global is touched.
Result<CityDatabase> read_database_file(const std::filesystem::path& path);

// Reads the file and, on success only, replaces the process-wide database.
// A failed load leaves the previous database (or none) in place.
Result<void> load_database(const std::filesystem::path& path);

// Read access to the process-wide database for the length of one lookup.
class DatabaseReader {
public:
    DatabaseReader();
    ~DatabaseReader();
    DatabaseReader(const DatabaseReader&) = delete;
    DatabaseReader& operator=(const DatabaseReader&) = delete;
    // Empty when no database has been loaded yet.
    const std::optional<CityDatabase>& database() const { return *database_; }

private:
    // This thread's count of readers, when read without the shared mutex.
    std::atomic<std::uint32_t>* readers_ = nullptr;
    std::shared_lock<std::shared_mutex> lock_;  // otherwise
    const std::optional<CityDatabase>* database_ = nullptr;
};

}  // namespace geolocate
