#include "record_search.h"

#include "lookup.h"

#include <algorithm>
#include <span>
#include <vector>

namespace geolocate {
namespace {

// Index of the record whose range holds target (the low three address
// bytes), searched in [lo, hi) with lo < hi <= the record count; returns
// that index + 1, or lo when target lies before record lo. Whatever order
// the records are in, this is the answer the format defines.
std::uint64_t search_records(const CityDatabase& db, std::uint32_t target, std::uint32_t lo, std::uint32_t hi) {
    // A target equal to a record's first address belongs to that record, so
    // equality moves the lower bound.
    while (hi - lo > 8) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        if (target >= record_key(db, mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    std::uint64_t n = lo;
    while (n < hi && record_key(db, n) <= target) ++n;
    return n;
}

// Records past the block end checked one by one before a binary search
// takes over: with a main index that matches its records, the address lies
// at most one record past its block, a few more where starts repeat.
constexpr std::uint64_t walk_past_block = 8;

// The same answer as search_records(lo, hi) for records of [lo, hi) in
// address order, which makes it the first record above target. It is looked
// for in the main-index block [lo, block_end) first; only an address at or
// past the first start of the next block goes on past block_end.
std::uint64_t search_ordered_records(const CityDatabase& db, std::uint32_t target, std::uint64_t lo,
                                     std::uint64_t block_end, std::uint64_t hi) {
    prefetch_records(db, lo, block_end);
    std::uint64_t n = records_upper_bound(db, target, lo, block_end);
    // Every record of the block starts at or below target: go on past it.
    for (std::uint64_t walked = 0; n == block_end && n < hi; ++walked) {
        if (walked == walk_past_block) return records_upper_bound(db, target, n, hi);
        if (record_key(db, n) > target) return n;
        block_end = ++n;
    }
    return n;
}

// Entries of the main index counted, rather than searched, at the end of
// its search: a count has no chain of dependent loads, so the cache lines
// it reads (two for 32 entries) arrive together.
constexpr std::uint32_t counted_index_entries = 32;

// search_index over a main index in ascending order, where it is the first
// entry of [min, max] not below ip, or max + 1.
std::uint32_t search_ordered_index(std::span<const std::uint32_t> m_idx, std::uint32_t ip, std::uint32_t min,
                                   std::uint32_t max) {
    if (min >= m_idx.size()) return min;
    max = std::min<std::uint32_t>(max, static_cast<std::uint32_t>(m_idx.size() - 1));
    std::uint32_t base = min;
    std::uint32_t len = max - min + 1;
    // Entries before base are below ip; the answer is in [base, base + len].
    while (len > counted_index_entries) {
        const std::uint32_t half = len / 2;
        base = m_idx[base + half - 1] < ip ? base + half : base;
        len -= half;
    }
    std::uint32_t below = 0;
    for (std::uint32_t i = 0; i < len; ++i) below += m_idx[base + i] < ip ? 1 : 0;
    return base + below;
}

}  // namespace

Result<std::uint64_t> indexed_record_number(const CityDatabase& db, std::uint32_t ip) {
    const std::uint32_t first = ip >> 24;
    if (first - 1 >= db.b_idx.size()) return Error{"Error getting min", {}};
    if (first >= db.b_idx.size()) return Error{"Error getting max", {}};
    std::uint32_t lo = db.b_idx[first - 1];
    std::uint32_t hi = db.b_idx[first];
    const std::uint64_t record_count = db.block_len == 0 ? 0 : db.db.size() / db.block_len;
    if (lo > hi || hi > record_count) return Error{"Bad first-byte index", {}};
    // No record carries this first byte: the file places none of its
    // addresses (the next first byte's records are not theirs).
    if (lo == hi) return std::uint64_t{0};

    // The records of the main-index block that holds the address end here;
    // without the main index, the first byte's records are one block.
    std::uint64_t block_end = hi;
    // A main index shorter than the records call for (a damaged file) is
    // searched as far as it goes (search_index stops at its end), and not at
    // all when it ends before this first byte's blocks; the record search
    // then covers the address all the same.
    if (hi - lo > db.range && db.range != 0 && lo / db.range < db.m_idx.size()) {
        std::uint32_t min = lo / db.range;
        std::uint32_t max = hi / db.range - 1;
        std::uint32_t part =
            db.m_idx_ordered ? search_ordered_index(db.m_idx, ip, min, max) : search_index(db.m_idx, ip, min, max);
        // The format's record search still runs from the block to the first
        // byte's last record (upper is the record count whenever part is in
        // the index); over records in order the same record is found in the
        // block, which is all that search_ordered_records reads.
        std::uint32_t upper = part <= db.m_idx_len ? db.db_items : (part + 1) * db.range;
        lo = std::max(part * db.range, lo);
        hi = std::min(upper, hi);
        if (hi < lo) return Error{"Bad main index", {}};
        block_end = std::min<std::uint64_t>((std::uint64_t{part} + 1) * db.range, hi);
    }

    const std::uint32_t target = ip & 0xFFFFFF;
    std::uint64_t n;
    if (hi - lo < 2) {
        n = std::uint64_t{lo} + 1;
    } else if (db.ordered_first_bytes[first]) {
        n = search_ordered_records(db, target, lo, block_end, hi);
    } else {
        n = search_records(db, target, lo, hi);
    }
    // n - 1 is the record whose range holds the address; an address before
    // the first record has none.
    if (n > record_count) return std::uint64_t{0};
    return n;
}

void build_slice_index(CityDatabase& db) {
    db.direct_first_bytes.reset();
    db.slice_index.clear();
    if (db.block_len == 0) return;
    const std::uint64_t record_count = db.db.size() / db.block_len;
    const std::size_t first_bytes = std::min<std::size_t>(db.b_idx.size(), db.direct_first_bytes.size());
    db.slice_index.assign(db.direct_first_bytes.size() * slice_entries, 0);

    std::vector<std::uint64_t> changes;  // addresses where the indexed search changes block
    for (std::uint32_t first = 1; first < first_bytes; ++first) {
        if (!db.ordered_first_bytes[first]) continue;
        const std::uint32_t lo = db.b_idx[first - 1];
        const std::uint32_t hi = db.b_idx[first];
        // Without records the lookup answers before any search.
        if (lo >= hi || hi > record_count) continue;
        const bool uses_main_index = hi - lo > db.range && db.range != 0 && lo / db.range < db.m_idx.size();
        // An unordered main index sends addresses to blocks in no order one
        // could check at a few points.
        if (uses_main_index && !db.m_idx_ordered) continue;

        std::uint32_t* entries = db.slice_index.data() + std::size_t{first} * slice_entries;
        if (hi - lo == 1) {
            // The only record holds every address of its first byte, even
            // those below its start: a window past it answers it for all.
            std::fill(entries, entries + slice_entries, hi);
        } else {
            // Searched rather than swept: in a damaged file the record
            // ranges of many first bytes may overlap, and a sweep would then
            // read the records once per first byte.
            std::uint64_t from = lo;
            for (std::uint32_t slice = 0; slice + 1 < slice_entries; ++slice) {
                const std::uint32_t slice_start = slice << (24 - slice_bits);
                std::uint64_t len = hi - from;
                while (len > 0) {
                    const std::uint64_t half = len / 2;
                    if (record_key(db, from + half) < slice_start) {
                        from += half + 1;
                        len -= half + 1;
                    } else {
                        len = half;
                    }
                }
                entries[slice] = static_cast<std::uint32_t>(from);
            }
            entries[slice_entries - 1] = hi;
        }

        const std::uint64_t begin = std::uint64_t{first} << 24;
        const std::uint64_t last = begin | 0xFFFFFF;
        changes.assign(1, begin);
        if (uses_main_index) {
            const std::uint32_t min = lo / db.range;
            const std::uint32_t max =
                std::min<std::uint32_t>(hi / db.range - 1, static_cast<std::uint32_t>(db.m_idx.size() - 1));
            // The block searched moves on past each entry of [min, max];
            // only the entries inside this first byte's addresses count.
            const auto entries_end = db.m_idx.begin() + max + 1;
            for (auto k = std::lower_bound(db.m_idx.begin() + min, entries_end, begin);
                 k != entries_end && *k < last; ++k) {
                const std::uint64_t after = std::uint64_t{*k} + 1;
                if (after > changes.back()) changes.push_back(after);
            }
        }
        auto agree = [&db](std::uint64_t address) {
            const auto ip = static_cast<std::uint32_t>(address);
            auto indexed = indexed_record_number(db, ip);
            return indexed && *indexed == direct_record_number(db, ip);
        };
        bool same = true;
        for (std::size_t j = 0; j < changes.size() && same; ++j) {
            const std::uint64_t end = j + 1 < changes.size() ? changes[j + 1] - 1 : last;
            same = agree(changes[j]) && agree(end);
        }
        db.direct_first_bytes[first] = same;
    }
    if (db.direct_first_bytes.none()) {
        db.slice_index.clear();
        db.slice_index.shrink_to_fit();
    }
}

}  // namespace geolocate
