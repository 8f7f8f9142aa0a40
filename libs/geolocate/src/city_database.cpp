#include "city_database.h"

#include "bytes.h"
#include "record_search.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <linux/mman.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace geolocate {
namespace {

constexpr std::size_t magic_len = 3;
constexpr std::size_t header_len = 37;  // the 17 fields after the magic

// Files that are not regular (a pipe, a device) have no size to check a
// block against up front; their blocks are read in steps of this size so
// that memory grows only with bytes that actually arrive.
constexpr std::size_t unsized_read_step_bytes = std::size_t{16} << 20;

std::string system_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Lookups land at random places in the record array (megabytes on a real
// file): with 4 KiB pages nearly each one also misses the TLB and walks the
// page tables. Backing the array with 2 MiB pages, where the kernel has
// them, takes that walk out of most lookups. Only the 2 MiB-aligned inside
// of the buffer can be backed so; a kernel that cannot (too old, no huge
// page free) leaves it as it is, which changes nothing but the speed.
void prefer_huge_pages(std::vector<std::uint8_t>& bytes) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes.size()) & ~(huge_page - 1);
    if (bytes.empty() || last <= first) return;
    void* start = reinterpret_cast<void*>(first);
    const std::size_t length = last - first;
    (void)::madvise(start, length, MADV_HUGEPAGE);
    (void)::madvise(start, length, MADV_COLLAPSE);
}

// An open file read front to back, closed on every path.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            open_errno_ = errno;
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int open_errno() const { return open_errno_; }

    // Fills the whole buffer. The error is the read error itself: the system
    // error text, or early_eof_message when the file ends first.
    std::optional<Error> read_exact(std::uint8_t* out, std::size_t len) {
        while (len > 0) {
            ssize_t got = ::read(fd_, out, len);
            if (got < 0) {
                if (errno == EINTR) continue;
                return Error{system_error_text(errno), {}};
            }
            if (got == 0) return Error{std::string(early_eof_message), {}};
            out += got;
            len -= static_cast<std::size_t>(got);
            pos_ += static_cast<std::uint64_t>(got);
        }
        return std::nullopt;
    }

    // Reads one block of `len` bytes. A block longer than what is left of a
    // regular file fails before anything is allocated, so a header that
    // declares gigabytes costs nothing.
    Result<std::vector<std::uint8_t>> read_block(std::uint64_t len, std::string_view what) {
        auto fail = [&](const Error& cause) { return Error{std::string(what), cause.what()}; };
        std::vector<std::uint8_t> out;
        if (size_) {
            std::uint64_t left = *size_ > pos_ ? *size_ - pos_ : 0;
            if (len > left) return fail(Error{std::string(early_eof_message), {}});
            out.resize(static_cast<std::size_t>(len));
            if (auto err = read_exact(out.data(), out.size())) return fail(*err);
            return out;
        }
        while (out.size() < len) {
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(len - out.size(), unsized_read_step_bytes));
            std::size_t old = out.size();
            out.resize(old + step);
            if (auto err = read_exact(out.data() + old, step)) return fail(*err);
        }
        return out;
    }

private:
    int fd_ = -1;
    int open_errno_ = 0;
    std::optional<std::uint64_t> size_;
    std::uint64_t pos_ = 0;
};

std::vector<std::uint32_t> decode_be32(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::vector<std::uint32_t> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = detail::read_be(bytes.data() + 4 * i, 4);
    return values;
}

bool has_text(const std::vector<std::uint8_t>& pack, std::string_view wanted) {
    // The block is NUL-separated texts; a text matches only whole, byte for
    // byte.
    std::size_t start = 0;
    while (start <= pack.size()) {
        auto nul = std::find(pack.begin() + static_cast<std::ptrdiff_t>(start), pack.end(), 0);
        std::size_t end = static_cast<std::size_t>(nul - pack.begin());
        std::string_view text(reinterpret_cast<const char*>(pack.data()) + start, end - start);
        if (text == wanted) return true;
        start = end + 1;
    }
    return false;
}

// Threads that read without the shared mutex, each with a cache line of its
// own. A thread takes a free one at its first lookup and gives it back when
// it ends; threads beyond these use the shared mutex.
constexpr std::size_t reader_slot_count = 256;

struct alignas(64) ReaderSlot {
    std::atomic<std::uint32_t> readers{0};  // written by its owner only
    std::atomic<bool> owned{false};
};

long membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }

// Readers that never lock work only where the writer can make every other
// thread pass a memory barrier; ThreadSanitizer does not know that barrier,
// so its builds lock.
bool private_membarrier_registered() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
#endif
}

struct Slot {
    std::shared_mutex mutex;
    std::optional<CityDatabase> database;  // guarded by mutex and the reader slots
    // Set while a load swaps the image in: new readers then take the mutex.
    std::atomic<bool> writer_waiting{false};
    const bool lock_free_readers = private_membarrier_registered();
    std::array<ReaderSlot, reader_slot_count> reader_slots;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

class ThreadReaderSlot {
public:
    ~ThreadReaderSlot() {
        if (slot_) slot_->owned.store(false, std::memory_order_release);
    }
    // The calling thread's slot, or null when all are taken.
    ReaderSlot* get(Slot& s) {
        if (!tried_) {
            tried_ = true;
            for (auto& candidate : s.reader_slots) {
                bool expected = false;
                if (candidate.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                    slot_ = &candidate;
                    break;
                }
            }
        }
        return slot_;
    }

private:
    bool tried_ = false;
    ReaderSlot* slot_ = nullptr;
};

thread_local ThreadReaderSlot this_thread_reader;

}  // namespace

Result<CityDatabase> read_database_file(const std::filesystem::path& path) {
    InputFile file(path);
    if (!file.is_open()) return Error{"Unable to open file", system_error_text(file.open_errno())};

    std::array<std::uint8_t, magic_len> magic{};
    if (auto err = file.read_exact(magic.data(), magic.size())) return Error{"Error reading header", err->what()};
    if (magic != std::array<std::uint8_t, magic_len>{'S', 'x', 'G'}) {
        return Error{"Wrong file format: [" + std::to_string(magic[0]) + ", " + std::to_string(magic[1]) + ", " +
                         std::to_string(magic[2]) + "]",
                     {}};
    }

    std::array<std::uint8_t, header_len> h{};
    if (auto err = file.read_exact(h.data(), h.size())) return *err;
    // Offsets below are those of the file minus the three magic bytes.
    CityDatabase db;
    db.version = h[0];
    db.timestamp = detail::read_be(&h[1], 4);
    db.parser_type = h[5];
    db.charset = h[6];
    db.b_idx_len = h[7];
    db.m_idx_len = static_cast<std::uint16_t>(detail::read_be(&h[8], 2));
    db.range = static_cast<std::uint16_t>(detail::read_be(&h[10], 2));
    db.db_items = detail::read_be(&h[12], 4);
    db.id_len = h[16];
    db.max_region = static_cast<std::uint16_t>(detail::read_be(&h[17], 2));
    db.max_city = static_cast<std::uint16_t>(detail::read_be(&h[19], 2));
    db.region_size = detail::read_be(&h[21], 4);
    db.city_size = detail::read_be(&h[25], 4);
    db.max_country = static_cast<std::uint16_t>(detail::read_be(&h[29], 2));
    db.country_size = detail::read_be(&h[31], 4);
    db.pack_size = static_cast<std::uint16_t>(detail::read_be(&h[35], 2));

    // id_len above max_id_len would overflow block_len; such a file cannot
    // be one we read correctly, so it is refused like any other bad header.
    if (db.b_idx_len == 0 || db.m_idx_len == 0 || db.range == 0 || db.id_len == 0 || db.id_len > max_id_len ||
        db.db_items == 0 || db.timestamp == 0) {
        return Error{"Wrong file format", {}};
    }
    if (db.charset != 0) return Error{"Unsupported charset, only UTF-8 is supported", {}};
    db.block_len = static_cast<std::uint8_t>(3 + db.id_len);

    std::vector<std::uint8_t> pack;
    if (db.pack_size != 0) {
        auto block = file.read_block(db.pack_size, "Error reading pack_str");
        if (!block) return block.error();
        pack = std::move(*block);
    }
    for (std::string_view format : {country_pack_format, region_pack_format, city_pack_format}) {
        if (!has_text(pack, format)) return Error{"Unsupported DB format: " + std::string(format), {}};
    }

    // Every size is computed in 64 bits: db_items * block_len alone can pass
    // 2^32 in a damaged header.
    auto b_idx = file.read_block(std::uint64_t{4} * db.b_idx_len, "Error reading b_idx_str");
    if (!b_idx) return b_idx.error();
    auto m_idx = file.read_block(std::uint64_t{4} * db.m_idx_len, "Error reading m_idx_str");
    if (!m_idx) return m_idx.error();
    db.b_idx = decode_be32(*b_idx, db.b_idx_len);
    db.m_idx = decode_be32(*m_idx, db.m_idx_len);

    auto records = file.read_block(std::uint64_t{db.db_items} * db.block_len, "Error reading db");
    if (!records) return records.error();
    db.db = std::move(*records);
    prefer_huge_pages(db.db);
    auto regions = file.read_block(db.region_size, "Error reading db_regions");
    if (!regions) return regions.error();
    db.regions = std::move(*regions);
    auto cities = file.read_block(db.city_size, "Error reading db_cities");
    if (!cities) return cities.error();
    db.cities = std::move(*cities);
    db.ordered_first_bytes = find_ordered_first_bytes(db);
    db.m_idx_ordered = std::is_sorted(db.m_idx.begin(), db.m_idx.end());
    build_slice_index(db);
    return db;
}

std::bitset<256> find_ordered_first_bytes(const CityDatabase& db) {
    std::bitset<256> ordered;
    if (db.block_len == 0) return ordered;
    const std::size_t count = db.db.size() / db.block_len;
    // Records whose start is below the one before them. A real file has none
    // inside a first byte (only where one first byte's records give way to
    // the next), so this list stays short; a damaged file costs one pass.
    std::vector<std::size_t> descents;
    for (std::size_t i = 1; i < count; ++i) {
        if (detail::read_be(&db.db[i * db.block_len], 3) < detail::read_be(&db.db[(i - 1) * db.block_len], 3)) {
            descents.push_back(i);
        }
    }
    const std::size_t first_bytes = std::min<std::size_t>(db.b_idx.size(), ordered.size());
    for (std::size_t first = 1; first < first_bytes; ++first) {
        const std::size_t lo = db.b_idx[first - 1];
        const std::size_t hi = db.b_idx[first];
        if (lo > hi || hi > count) continue;
        // In order unless a descent falls on one of lo + 1 .. hi - 1.
        auto next = std::upper_bound(descents.begin(), descents.end(), lo);
        ordered[first] = next == descents.end() || *next >= hi;
    }
    return ordered;
}

Result<void> load_database(const std::filesystem::path& path) {
    auto loaded = read_database_file(path);
    if (!loaded) return loaded.error();
    Slot& s = slot();
    std::optional<CityDatabase> old;
    {
        // The mutex keeps out the readers that lock; the flag turns new
        // readers to the mutex, and the barrier makes sure that every reader
        // either saw the flag or has its mark seen here.
        std::unique_lock lock(s.mutex);
        if (s.lock_free_readers) {
            s.writer_waiting.store(true, std::memory_order_seq_cst);
            // Cannot fail once registered; a swap without it could free an
            // image under a reader.
            if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
            for (auto& reader : s.reader_slots) {
                while (reader.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
            }
        }
        old = std::exchange(s.database, std::move(*loaded));
        if (s.lock_free_readers) s.writer_waiting.store(false, std::memory_order_release);
    }
    // The previous image is freed here, after the lock is released, so that
    // lookups never wait for the deallocation.
    return {};
}

DatabaseReader::DatabaseReader() {
    Slot& s = slot();
    database_ = &s.database;
    if (s.lock_free_readers) {
        if (ReaderSlot* mine = this_thread_reader.get(s)) {
            const std::uint32_t outer = mine->readers.load(std::memory_order_relaxed);
            mine->readers.store(outer + 1, std::memory_order_relaxed);
            // Only the compiler must keep the mark before the check: the
            // writer's membarrier stands in for the processor's barrier.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            // A reader inside another of this thread's readers goes on: the
            // writer waits for the outer one anyway, and turning to the
            // mutex now would wait for that writer.
            if (outer > 0 || !s.writer_waiting.load(std::memory_order_acquire)) {
                readers_ = &mine->readers;
                return;
            }
            mine->readers.store(outer, std::memory_order_release);
        }
    }
    lock_ = std::shared_lock(s.mutex);
}

DatabaseReader::~DatabaseReader() {
    if (readers_) readers_->store(readers_->load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

}  // namespace geolocate
