/*
 * Encodes small databases with the test kit, damages or varies some of them, and checks what the
 * loader and the lookups make of the bytes. The file tests go through read_database_file, which
 * hands back a database or an error with a message and a cause. The DatabaseSlot tests go through
 * load_database, which replaces the one database that lookups by address share, so they load a
 * file before they ask it anything. The reload tests run reader threads against such replacements
 * and count the rounds that saw a mixture of two files.
 */
#include "city_database.h"
#include "lookup.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace geolocate {
namespace {

using testing::ip;
using testing::TempDir;

testkit::Built world_file() {
    auto d = testing::small_world();
    d.ranges = {{ip("5.10.0.0"), "ostra", "", {}}, {ip("5.11.0.0"), "", "north", {}}, {ip("5.12.0.0"), "", "", {}}};
    return testkit::build(d);
}

// Byte offsets of the blocks of an encoded file.
struct Layout {
    // In file order. end is one past the last byte, so cutting at end - 1 loses exactly one byte
    // of the cities block.
    std::size_t pack, b_idx, m_idx, db, regions, cities, end;
};

// Works from the real lengths of the blocks, not from the sizes the header declares. Take it from
// an undamaged build: a row that changes a declared size does not move the offsets.
Layout layout_of(const testkit::RawDatabase& raw) {
    Layout l{};
    // The header is 40 bytes: encode() writes 3 of magic and then 37 of numeric fields before the
    // pack block.
    l.pack = 40;
    l.b_idx = l.pack + raw.pack.size();
    l.m_idx = l.b_idx + 4 * raw.b_idx.size();
    l.db = l.m_idx + 4 * raw.m_idx.size();
    l.regions = l.db + raw.db.size();
    l.cities = l.regions + raw.regions.size();
    l.end = l.cities + raw.cities.size();
    return l;
}

// Joins the texts with a zero byte between neighbours and none at the end: {"x", "", "y"} becomes
// the four bytes x, 0, 0, y. Empty texts thus keep their place, the first one included, because
// the separator depends on the position of t in the list. The loop has to bind t by reference for
// that comparison of addresses to work.
std::vector<std::uint8_t> pack_of(std::initializer_list<std::string> texts) {
    std::string joined;
    for (const auto& t : texts) {
        if (!joined.empty() || &t != texts.begin()) joined += '\0';
        joined += t;
    }
    return {joined.begin(), joined.end()};
}

TEST(CityDatabaseFile, KeepsEveryHeaderFieldAndBlock) {
    TempDir dir;
    auto built = world_file();
    // A version above 127 also shows that the byte is read as unsigned.
    built.raw.version = 201;
    built.raw.parser_type = 9;
    auto db = read_database_file(dir.write("db.dat", testkit::encode(built.raw)));
    ASSERT_TRUE(db) << db.error();
    const auto& raw = built.raw;
    EXPECT_EQ(db->version, 201);
    EXPECT_EQ(db->parser_type, 9);
    EXPECT_EQ(db->timestamp, raw.timestamp);
    EXPECT_EQ(db->charset, 0);
    EXPECT_EQ(db->b_idx_len, raw.b_idx_len);
    EXPECT_EQ(db->m_idx_len, raw.m_idx_len);
    EXPECT_EQ(db->range, raw.range);
    EXPECT_EQ(db->db_items, raw.db_items);
    EXPECT_EQ(db->id_len, raw.id_len);
    // block_len is not stored in the file; the loader derives it as the identifier plus the three
    // low bytes of the start address.
    EXPECT_EQ(db->block_len, raw.id_len + 3);
    EXPECT_EQ(db->max_region, raw.max_region);
    EXPECT_EQ(db->max_city, raw.max_city);
    EXPECT_EQ(db->max_country, raw.max_country);
    EXPECT_EQ(db->region_size, raw.region_size);
    EXPECT_EQ(db->city_size, raw.city_size);
    EXPECT_EQ(db->country_size, raw.country_size);
    EXPECT_EQ(db->pack_size, raw.pack_size);
    EXPECT_EQ(db->b_idx, raw.b_idx);
    EXPECT_EQ(db->m_idx, raw.m_idx);
    EXPECT_EQ(db->db, raw.db);
    EXPECT_EQ(db->regions, raw.regions);
    EXPECT_EQ(db->cities, raw.cities);
}

// The counterpart of the broken files: changes the loader has to let through. A check added to the
// loader that is stricter than the format shows up here.
TEST(CityDatabaseFile, AcceptsWhatTheFormatLeavesOpen) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::function<void(testkit::RawDatabase&)>>> variants = {
        {"formats in another order, with other texts between",
         [](auto& raw) {
             raw.pack = pack_of({"x", std::string(city_pack_format), "", std::string(country_pack_format), "y z",
                                 std::string(region_pack_format), ""});
             // encode() writes pack_size as it stands, so it has to follow the new text; with the
             // old size the loader would take the wrong number of bytes and read the blocks behind
             // it from a shifted position.
             raw.pack_size = static_cast<std::uint16_t>(raw.pack.size());
         }},
        {"any version and parser type",
         [](auto& raw) {
             raw.version = 0;
             raw.parser_type = 255;
         }},
        {"no country-only records", [](auto& raw) { raw.country_size = 0; }},
        {"bytes after the cities block", [](auto& raw) { raw.cities.insert(raw.cities.end(), 100, 0xEE); }},
        {"widest identifiers", [](auto& raw) {
             // Records become 255 bytes; their contents beyond the address do
             // not matter to the loader.
             raw.id_len = max_id_len;
             // The record block has to grow along with id_len, or the file would be shorter than
             // its header declares and fail as cut short.
             raw.db.assign(std::size_t{raw.db_items} * 255, 0);
         }},
    };
    for (const auto& [name, change] : variants) {
        SCOPED_TRACE(name);
        // A fresh build for each variant, so that the changes do not add up.
        auto raw = world_file().raw;
        change(raw);
        auto db = read_database_file(dir.write("db.dat", testkit::encode(raw)));
        ASSERT_TRUE(db) << db.error();
    }
}

struct BrokenFile {
    std::string name;
    // Gets a fresh database, which it may change, and the offsets of the undamaged one; gives the
    // bytes to write to the file.
    std::function<std::vector<std::uint8_t>(testkit::RawDatabase&, const Layout&)> make;
    std::string message;
    std::string cause;  // checked when not empty
};

// Shortens the encoded bytes while the header goes on declaring the full sizes, which is what
// makes the loader run out of data. len must not exceed the encoded size, since resize() would
// then append zeros instead of cutting.
std::vector<std::uint8_t> cut(const testkit::RawDatabase& raw, std::size_t len) {
    auto bytes = testkit::encode(raw);
    bytes.resize(len);
    return bytes;
}

std::vector<std::uint8_t> with(testkit::RawDatabase& raw, const std::function<void(testkit::RawDatabase&)>& f) {
    f(raw);
    return testkit::encode(raw);
}

// What the loader reports when the data ends too soon. A header cut after its magic gives this
// text as the message itself; a file too short for the magic and a block cut short give it as the
// cause, under a message naming the part being read.
const std::string eof(early_eof_message);

// A row usually damages one thing, so that its message can come from one check. Where two things
// are wrong, the row fixes the order of the checks, as with charset 1 and a zero range.
std::vector<BrokenFile> broken_files() {
    using Raw = testkit::RawDatabase;
    // Adapts a change of the fields to the signature of BrokenFile::make, for rows that need no
    // offsets; despite the name, the change need not set a zero. f is captured by value because
    // the returned function outlives this call.
    auto zero = [](std::function<void(Raw&)> f) {
        return [f](Raw& raw, const Layout&) { return with(raw, f); };
    };
    return {
        {"two bytes", [](Raw&, const Layout&) { return std::vector<std::uint8_t>{'S', 'x'}; }, "Error reading header",
         eof},
        {"another magic",
         [](Raw& raw, const Layout&) {
             // The message prints the magic as decimal numbers, so the bytes here appear in it
             // unchanged.
             raw.magic = {80, 75, 3};
             return testkit::encode(raw);
         },
         "Wrong file format: [80, 75, 3]", ""},
        {"header cut short", [](Raw& raw, const Layout&) { return cut(raw, 23); }, eof, ""},
        {"header one byte short", [](Raw& raw, const Layout&) { return cut(raw, 39); }, eof, ""},
        {"zero b_idx_len", zero([](Raw& r) { r.b_idx_len = 0; }), "Wrong file format", ""},
        {"zero m_idx_len", zero([](Raw& r) { r.m_idx_len = 0; }), "Wrong file format", ""},
        {"zero range", zero([](Raw& r) { r.range = 0; }), "Wrong file format", ""},
        {"zero id_len", zero([](Raw& r) { r.id_len = 0; }), "Wrong file format", ""},
        {"zero db_items", zero([](Raw& r) { r.db_items = 0; }), "Wrong file format", ""},
        {"zero timestamp", zero([](Raw& r) { r.timestamp = 0; }), "Wrong file format", ""},
        {"id_len too wide for a record", zero([](Raw& r) { r.id_len = max_id_len + 1; }), "Wrong file format", ""},
        {"charset 1", zero([](Raw& r) { r.charset = 1; }), "Unsupported charset, only UTF-8 is supported", ""},
        {"charset 1 and zero range (zeros are checked first)",
         zero([](Raw& r) {
             r.charset = 1;
             r.range = 0;
         }),
         "Wrong file format", ""},
        {"header alone, no pack formats",
         [](Raw& raw, const Layout&) {
             // With pack_size 0 a file of 40 bytes is complete as far as the pack block, so the
             // loader gets to the search for the formats and reports the first one it misses, the
             // country format.
             raw.pack_size = 0;
             return cut(raw, 40);
         },
         "Unsupported DB format: " + std::string(country_pack_format), ""},
        {"pack block cut short", [](Raw& raw, const Layout& l) { return cut(raw, l.pack + 10); },
         "Error reading pack_str", eof},
        {"region format missing",
         zero([](Raw& r) {
             r.pack = pack_of({std::string(country_pack_format), std::string(city_pack_format)});
             r.pack_size = static_cast<std::uint16_t>(r.pack.size());
         }),
         "Unsupported DB format: " + std::string(region_pack_format), ""},
        {"city format with a trailing space",
         zero([](Raw& r) {
             // A format has to match a whole text between zero bytes. A search for a substring or
             // a prefix would accept this one with its extra space.
             r.pack = pack_of({std::string(country_pack_format), std::string(region_pack_format),
                               std::string(city_pack_format) + " "});
             r.pack_size = static_cast<std::uint16_t>(r.pack.size());
         }),
         "Unsupported DB format: " + std::string(city_pack_format), ""},
        {"first-byte index cut short", [](Raw& raw, const Layout& l) { return cut(raw, l.b_idx + 5); },
         "Error reading b_idx_str", eof},
        {"main index cut short", [](Raw& raw, const Layout& l) { return cut(raw, l.db - 1); },
         "Error reading m_idx_str", eof},
        {"records cut short", [](Raw& raw, const Layout& l) { return cut(raw, l.db + 7); }, "Error reading db", eof},
        {"regions cut short", [](Raw& raw, const Layout& l) { return cut(raw, l.cities - 1); },
         "Error reading db_regions", eof},
        {"cities one byte short", [](Raw& raw, const Layout& l) { return cut(raw, l.end - 1); },
         "Error reading db_cities", eof},
        // Declared sizes far beyond the file fail before anything is
        // allocated (a terabyte here would abort the sanitizer build).
        {"record array of a terabyte",
         zero([](Raw& r) {
             // 4294967295 records of 255 bytes are about 1.1 * 10^12 bytes. The product does not
             // fit 32 bits, so a size computed in 32 bits would come out small and miss the error
             // expected here.
             r.db_items = 0xFFFFFFFF;
             r.id_len = max_id_len;
         }),
         "Error reading db", eof},
        {"regions block of 4 GiB", zero([](Raw& r) { r.region_size = 0xFFFFFFFF; }), "Error reading db_regions", eof},
        {"cities block of 4 GiB", zero([](Raw& r) { r.city_size = 0xFFFFFFFF; }), "Error reading db_cities", eof},
    };
}

TEST(CityDatabaseFile, BrokenFilesGiveTheirErrors) {
    TempDir dir;
    auto missing = read_database_file(dir.file("absent.dat"));
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message, "Unable to open file");
    // The expected cause is built from the error code, so the test does not depend on how the
    // platform words it.
    EXPECT_EQ(missing.error().cause, std::error_code(ENOENT, std::system_category()).message());

    for (const auto& broken : broken_files()) {
        SCOPED_TRACE(broken.name);
        auto raw = world_file().raw;
        // The offsets come from a second, untouched build, because make() may change raw.
        auto bytes = broken.make(raw, layout_of(world_file().raw));
        auto db = read_database_file(dir.write("broken.dat", bytes));
        ASSERT_TRUE(db.has_error());
        EXPECT_EQ(db.error().message, broken.message);
        if (!broken.cause.empty()) {
            EXPECT_EQ(db.error().cause, broken.cause);
        }
    }
}

// Folds the three outcomes of a lookup in the shared database into one value, so that a test can
// compare the city alone: a failure has the city "error" with its text in the country field, and
// an address without a location has the city "none".
GeoLocation answer_for(const std::string& address) {
    auto got = lookup_address(address);
    if (got.has_error()) return GeoLocation{0, 0, "error", "", got.error().what(), ""};
    return got.value().value_or(GeoLocation{0, 0, "none", "", "", ""});
}

// Reads `bytes` back through a named pipe, which has no size to check the
// declared block sizes against: the loader must read it block by block and
// still stop at its end.
Result<CityDatabase> read_through_pipe(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    auto fifo = dir.file("pipe.dat");
    // A test may call this several times with the same directory, and mkfifo() fails when the name
    // already exists.
    std::filesystem::remove(fifo);
    // Checked before the thread starts: an exception thrown past a running std::thread that was
    // not joined would end the program.
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::thread writer([&] {
        // A reader that stops early makes write() fail with EPIPE; the
        // signal that comes with it is kept from ending the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // Opening a pipe for writing waits until someone opens it for reading, which is why the
        // writer needs a thread of its own.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::size_t done = 0;
        // One write() may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped. Closing the descriptor afterwards is what lets the reader see the end of the
        // data.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;  // the reader gave up early
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto db = read_database_file(fifo);
    // Joined after the read, as the writer cannot finish before a reader has taken the data or
    // gone away, and before returning, as the thread holds references to bytes and fifo.
    writer.join();
    return db;
}

TEST(CityDatabaseFile, ReadsFromAPipe) {
    TempDir dir;
    auto raw = world_file().raw;
    auto db = read_through_pipe(dir, testkit::encode(raw));
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->db, raw.db);
    EXPECT_EQ(db->cities, raw.cities);

    // Without a file size to compare with, the missing byte is noticed during the read itself;
    // message and cause have to be the same as for a regular file.
    auto cut_bytes = cut(raw, layout_of(raw).end - 1);
    auto short_db = read_through_pipe(dir, cut_bytes);
    ASSERT_TRUE(short_db.has_error());
    EXPECT_EQ(short_db.error().message, "Error reading db_cities");
    EXPECT_EQ(short_db.error().cause, eof);

    // A file that is not one stops at its magic, long before the writer is
    // done.
    std::vector<std::uint8_t> not_ours(1 << 20, 'x');
    auto refused = read_through_pipe(dir, not_ours);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().message, "Wrong file format: [120, 120, 120]");

    // A header that declares a block of 4 GiB: the pipe ends long before,
    // and the loader must not have reserved the whole block up front (the
    // sanitizer build would abort on such an allocation).
    raw.city_size = 0xFFFFFFFF;
    auto huge = read_through_pipe(dir, testkit::encode(raw));
    ASSERT_TRUE(huge.has_error());
    EXPECT_EQ(huge.error().message, "Error reading db_cities");
}

TEST(DatabaseSlot, FailedLoadKeepsThePreviousDatabase) {
    TempDir dir;
    auto first = dir.write("first.dat", testkit::encode(world_file().raw));
    ASSERT_FALSE(load_database(first).has_error());
    ASSERT_EQ(answer_for("5.10.0.1").city, "Остра");

    // The broken files are loaded one after another over the same good database, and the lookup
    // after each shows that the failed load left it in place, whichever block it failed in.
    for (const auto& broken : broken_files()) {
        SCOPED_TRACE(broken.name);
        auto raw = world_file().raw;
        auto path = dir.write("broken.dat", broken.make(raw, layout_of(world_file().raw)));
        ASSERT_TRUE(load_database(path).has_error());
        EXPECT_EQ(answer_for("5.10.0.1").city, "Остра");
    }
    ASSERT_TRUE(load_database(dir.file("absent.dat")).has_error());
    EXPECT_EQ(answer_for("5.10.0.1").city, "Остра");

    // A good file replaces it.
    auto d = testing::small_world();
    // The same address now belongs to another city, so the answer tells the new database from the
    // old one.
    d.ranges = {{ip("5.10.0.0"), "vella", "", {}}};
    ASSERT_FALSE(load_database(dir.write("second.dat", testkit::encode(testkit::build(d).raw))).has_error());
    EXPECT_EQ(answer_for("5.10.0.1").city, "Велла");
}

// Runs `readers_count` threads that each call `round` `rounds` times while
// this thread reloads the two files in turn until every reader is done (and
// at least 20 times); gives how many rounds saw something wrong. The
// read-write lock may favour readers, so a writer that waited for them to
// stop could wait for ever.
template <class Round>
int bad_rounds_during_reloads(const std::filesystem::path& path_a, const std::filesystem::path& path_b,
                              int readers_count, int rounds, Round round) {
    std::atomic<int> readers_done{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < readers_count; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // The threads share one round object and call it at the same time, so it must not
                // change state of its own without synchronisation.
                if (!round(i)) bad.fetch_add(1);
            }
            readers_done.fetch_add(1);
        });
    }
    int loads = 0;
    bool load_failed = false;
    while (readers_done.load() < readers_count || loads < 20) {
        // Starts with path_b: the callers have loaded path_a already, so the first reload changes
        // the image. A failed load is noted rather than asserted here, because leaving the
        // function early would destroy threads that are still running.
        if (load_database(loads++ % 2 ? path_a : path_b).has_error()) load_failed = true;
    }
    for (auto& r : readers) r.join();
    EXPECT_FALSE(load_failed);
    return bad.load();
}

// Lookups running while another thread keeps swapping two databases always
// see one of them whole.
TEST(DatabaseSlot, LookupsDuringReloadsSeeOneWholeDatabase) {
    TempDir dir;
    auto a = testing::small_world();
    a.ranges = {{ip("5.10.0.0"), "ostra", "", {}}, {ip("9.0.0.0"), "vella", "", {}}};
    auto b = testing::small_world();
    b.ranges = {{ip("5.10.0.0"), "vella", "", {}}, {ip("9.0.0.0"), "ostra", "", {}}};
    // Different sizes, so that a torn read would mix blocks of both.
    b.b_idx_len = 100;
    for (int i = 0; i < 200; ++i) b.ranges.push_back({ip("20.0.0.0") + (std::uint32_t(i) << 12), "", "north", {}});
    auto path_a = dir.write("a.dat", testkit::encode(testkit::build(a).raw));
    auto path_b = dir.write("b.dat", testkit::encode(testkit::build(b).raw));
    ASSERT_FALSE(load_database(path_a).has_error());

    const int bad = bad_rounds_during_reloads(path_a, path_b, 4, 3000, [](int) {
        // One reader spans both lookups. With a reader for each, a reload could slip in between
        // and give equal names without any fault in the locking.
        DatabaseReader reader;
        auto x = lookup_address(reader.database(), "5.10.0.1");
        auto y = lookup_address(reader.database(), "9.0.0.1");
        return x && y && *x && *y && (*x)->city != (*y)->city;
    });
    EXPECT_EQ(bad, 0);
}

// A reader opened inside another of the same thread, while loads keep
// waiting to swap, must neither wait for them (the outer reader holds them
// off: that would never end) nor see another image than the outer one.
TEST(DatabaseSlot, NestedReadersDuringReloadsSeeTheOuterImage) {
    TempDir dir;
    auto a = testing::small_world();
    a.ranges = {{ip("5.10.0.0"), "ostra", "", {}}};
    auto b = testing::small_world();
    b.ranges = {{ip("5.10.0.0"), "vella", "", {}}};
    auto path_a = dir.write("a.dat", testkit::encode(testkit::build(a).raw));
    auto path_b = dir.write("b.dat", testkit::encode(testkit::build(b).raw));
    ASSERT_FALSE(load_database(path_a).has_error());

    const int bad = bad_rounds_during_reloads(path_a, path_b, 3, 2000, [](int i) {
        DatabaseReader outer;
        auto before = lookup_address(outer.database(), "5.10.0.1");
        // Give a load the time to start waiting for this reader.
        if (i % 16 == 0) std::this_thread::yield();
        // Stays empty when the inner lookup fails or finds nothing, and the round then counts as
        // bad.
        std::optional<std::string> inner_city;
        {
            DatabaseReader inner;
            auto got = lookup_address(inner.database(), "5.10.0.1");
            if (got && *got) inner_city = (*got)->city;
        }
        // Looked up after the inner reader is gone, which shows that closing it does not release
        // the outer reader's hold on the image.
        auto after = lookup_address(outer.database(), "5.10.0.1");
        return before && *before && after && *after && inner_city && (*before)->city == *inner_city &&
               (*after)->city == *inner_city;
    });
    EXPECT_EQ(bad, 0);
}

TEST(SampleDescription, BuildsALoadableDatabase) {
    TempDir dir;
    auto out = dir.file("sample.dat");
    std::string command = std::string(GEOLOCATE_MAKE_DB) + " " + KALVERO_SOURCE_DIR +
                          "/libs/geolocate/tests/data/sample.json " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto db = read_database_file(out);
    ASSERT_TRUE(db) << db.error();
    // lookup_address() takes the database in an optional, the form in which a reader hands it out.
    std::optional<CityDatabase> loaded(std::move(*db));
    auto lumen = lookup_address(loaded, "5.10.0.0");
    ASSERT_TRUE(lumen && *lumen);
    EXPECT_EQ(**lumen, (GeoLocation{64.12345, 40.54321, "Люмен", "Полярный край", "Северная Калверия", "XA"}));
    auto isles = lookup_address(loaded, "45.81.200.3");
    ASSERT_TRUE(isles && *isles);
    // A country-only record: city and region stay empty. The negative latitude also shows that the
    // two-byte coordinate keeps its sign.
    EXPECT_EQ(**isles, (GeoLocation{-12.75, 131.5, "", "", "Южные Острова", "XB"}));
    auto nowhere = lookup_address(loaded, "45.82.0.0");
    // An address without a location is a successful lookup with an empty answer, not an error.
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(*nowhere);
}

}  // namespace
}  // namespace geolocate
