// get_server_location against a real PostgreSQL: the administrators'
// ranges in peers_subnetgeo, their in-process cache, and the city database
// for addresses that no range covers.
#include "log_capture.h"
#include "pg_test_db.h"
#include "store/postgres_database.h"

#include "city_database.h"
#include "db_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace kalvero_server {
namespace {

using geolocate::GeoLocation;
using kalvero_test::PoolThread;
using kalvero_test::run_caller;
using kalvero_test::TestDatabase;

// City database: 5.10.0.0/16 is the city Ostra, 5.11.0.0/16 the country
// only, 5.12.0.0 onwards has no location.
const GeoLocation ostra{55.0125, 37.9001, "Остра", "Речная область", "Северная Калверия", "XA"};
// An address known by country alone gets the country's own coordinates, with city and region
// empty.
const GeoLocation kalveria{56.5, 38.25, "", "", "Северная Калверия", "XA"};

// Builds a small city database, writes it to disk and loads it through the library. No handle
// comes back: the loaded data is shared by the whole process, and the stores find it without being
// told.
void load_city_database() {
    namespace kit = geolocate::testkit;
    kit::Description d;
    d.countries = {{"xa", 1, "XA", 56.5, 38.25, "Северная Калверия", "North Kalveria"}};
    d.regions = {{"river", "xa", 1002, "Речная область", "River", "XA-R"}};
    d.cities = {{"ostra", "river", 100002, 55.0125, 37.9001, "Остра", "Ostra"}};
    d.ranges = {{kit::parse_ipv4("1.0.0.0"), "", "", std::nullopt},
                {kit::parse_ipv4("5.10.0.0"), "ostra", "", std::nullopt},
                {kit::parse_ipv4("5.11.0.0"), "", "xa", std::nullopt},
                {kit::parse_ipv4("5.12.0.0"), "", "", std::nullopt}};
    // The process id in the name keeps test programs that run at the same time from writing one
    // another's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kalvero-location-test-" + std::to_string(::getpid()) + ".dat");
    kit::write_file(path, kit::encode(kit::build(d).raw));
    auto loaded = geolocate::load_database(path);
    // Removed before the result is checked, so that a failed load leaves no file behind either.
    std::filesystem::remove(path);
    ASSERT_TRUE(loaded) << loaded.error().what();
}

// Cities of the web application and the places the ranges below give.
constexpr const char* cities_sql =
    "INSERT INTO geolocation_city (id, name, region, country, country_iso) VALUES "
    "(1, 'Ten', 'Ten region', 'Tenland', 'TT'), (2, 'Ten-one', 'Ten-one region', 'Tenland', 'TT'), "
    "(3, 'Doc', NULL, 'Docland', NULL)";
// The coordinates come from the range row and the names from the city row that it points to. The
// fractions are halves and quarters, exact in binary, so plain equality works after the round trip
// through SQL.
const GeoLocation ten{1.5, 2.5, "Ten", "Ten region", "Tenland", "TT"};
const GeoLocation ten_one{3.5, 4.5, "Ten-one", "Ten-one region", "Tenland", "TT"};
// The NULL region and country code of city 3 come back as empty strings.
const GeoLocation doc{-5.25, 6.75, "Doc", "", "Docland", ""};

// Only the coordinates of `at` are written. The city id goes in unquoted so that "NULL" works, and
// the closing semicolon lets several ranges be joined into one string.
std::string range(const char* cidr, const char* city_id, const GeoLocation& at) {
    return fmt::format("INSERT INTO peers_subnetgeo (cidr, lat, lon, city_id) VALUES ('{}', {}, {}, {});", cidr,
                       at.lat, at.lon, city_id);
}

// The port plays no part in finding the place, but it shows in the log lines. make_address throws
// on malformed text.
SocketAddr socket_addr(const char* ip, unsigned short port = 5000) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

class PostgresLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded";
        load_city_database();
        db_.emplace(*kalvero_test::env("POSTGRES_PORT"));
        db_->exec(cities_sql);
    }

    std::unique_ptr<PostgresDatabase> store(std::uint64_t cache_ttl = 300) {
        Options options = db_->options();
        options.cache_ttl = cache_ttl;
        auto s = PostgresDatabase::create_pool(options, thread_.executor());
        EXPECT_TRUE(s) << s.error().text_with_causes();
        return std::move(*s);
    }

    // A failed call and an address without a place both return nullopt, so the failure is recorded
    // here; otherwise a test expecting nullopt would pass on an error.
    static std::optional<GeoLocation> where(PostgresDatabase& s, const char* ip) {
        auto r = run_caller(s.get_server_location(socket_addr(ip)));
        if (!r) {
            ADD_FAILURE() << ip << ": " << r.error().text_with_causes();
            return std::nullopt;
        }
        return *r;
    }

    PoolThread thread_;
    std::optional<TestDatabase> db_;
};

TEST_F(PostgresLocationTest, TheLongestRangeOfTheSameFamilyPlacesTheAddress) {
    struct Case {
        const char* what;
        std::string ranges;
        std::vector<std::pair<const char*, std::optional<GeoLocation>>> answers;
    } cases[] = {
        {"nested ranges, shorter first", range("10.0.0.0/8", "1", ten) + range("10.1.0.0/16", "2", ten_one),
         {{"10.1.2.3", ten_one}, {"10.2.0.1", ten}, {"10.255.255.255", ten}}},
        {"nested ranges, longer first", range("10.1.0.0/16", "2", ten_one) + range("10.0.0.0/8", "1", ten),
         {{"10.1.2.3", ten_one}, {"10.2.0.1", ten}}},
        {"a range without a city row or city keeps its coordinates only",
         range("192.0.2.0/24", "99", ten) + range("198.51.100.0/24", "NULL", ten_one),
         {{"192.0.2.7", GeoLocation{ten.lat, ten.lon, "", "", "", ""}},
          {"198.51.100.7", GeoLocation{ten_one.lat, ten_one.lon, "", "", "", ""}}}},
        {"0.0.0.0/0 places every IPv4 address, before the city database",
         range("0.0.0.0/0", "1", ten) + range("10.1.0.0/16", "2", ten_one),
         {{"8.8.8.8", ten}, {"5.10.1.1", ten}, {"10.1.0.1", ten_one}, {"2001:db8::1", std::nullopt}}},
        {"IPv6 ranges place IPv6 addresses only; a mapped address is IPv6",
         range("2001:db8::/32", "3", doc) + range("::ffff:0:0/96", "2", ten_one) + range("10.0.0.0/8", "1", ten),
         {{"2001:db8::1", doc}, {"::ffff:10.1.2.3", ten_one}, {"10.1.2.3", ten}, {"2001:db9::1", std::nullopt}}},
        {"::/0 does not place IPv4 addresses", range("::/0", "3", doc),
         {{"2001:db9::1", doc}, {"5.10.1.1", ostra}}},
        {"without a range the city database answers", "",
         {{"5.10.1.1", ostra}, {"5.11.0.1", kalveria}, {"5.12.0.1", std::nullopt}, {"10.1.2.3", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the ranges alone; the cities inserted by SetUp stay for the next case.
        db_->exec("TRUNCATE peers_subnetgeo");
        if (!c.ranges.empty()) db_->exec(c.ranges);
        // A new store for each case, since an older one would still answer from the ranges of the
        // case before.
        auto s = store();
        for (const auto& [ip, wanted] : c.answers) {
            SCOPED_TRACE(ip);
            EXPECT_EQ(where(*s, ip), wanted);
        }
    }
}

TEST_F(PostgresLocationTest, LogLinesTellWhatTheCityDatabaseAnswered) {
    db_->exec(range("10.0.0.0/8", "1", ten));
    auto s = store();
    // Begins after the store is made, because the whole captured text is compared below and a line
    // from the setup would spoil it.
    kalvero_test::LogCapture logs;
    EXPECT_EQ(where(*s, "10.9.8.7"), ten);  // a range answers without a word
    EXPECT_EQ(where(*s, "5.10.1.1"), ostra);
    EXPECT_EQ(where(*s, "5.12.0.1"), std::nullopt);
    EXPECT_EQ(where(*s, "2001:db8::1"), std::nullopt);
    // Three outcomes that the log keeps apart: a place, Some(None) for an IPv4 address without
    // one, and None after a warning for an IPv6 address, which the city database cannot parse. The
    // caller gets nullopt for the last two alike.
    EXPECT_EQ(logs.text(),
              "debug kalvero_server::database Location for 5.10.1.1:5000: Some(Some(" + geolocate::to_string(ostra) +
                  "))\n"
                  "debug kalvero_server::database Location for 5.12.0.1:5000: Some(None)\n"
                  "warning kalvero_server::database Can't get location for [2001:db8::1]:5000: Error parsing ip\n"
                  "debug kalvero_server::database Location for [2001:db8::1]:5000: None\n");
}

TEST_F(PostgresLocationTest, TheRangeTableIsReadOncePerCacheLifetime) {
    db_->exec(range("10.0.0.0/8", "1", ten));
    auto cached = store(300);
    auto uncached = store(0);
    // This first lookup fills the cache of `cached`; without it the range added below would be
    // seen at once.
    EXPECT_EQ(where(*cached, "10.1.2.3"), ten);
    EXPECT_EQ(where(*uncached, "10.1.2.3"), ten);

    db_->exec(range("10.1.0.0/16", "2", ten_one));
    EXPECT_EQ(where(*cached, "10.1.2.3"), ten) << "the stored table is still young";
    EXPECT_EQ(where(*uncached, "10.1.2.3"), ten_one) << "a lifetime of 0 reads the table on every call";
    EXPECT_EQ(where(*store(300), "10.1.2.3"), ten_one) << "another store object has its own cache";

    db_->exec("TRUNCATE peers_subnetgeo");
    // Stored ranges outlive their rows: the answer is still the /8 from the first read, although
    // the table is now empty.
    EXPECT_EQ(where(*cached, "10.1.2.3"), ten);
    EXPECT_EQ(where(*uncached, "10.1.2.3"), std::nullopt);
}

TEST_F(PostgresLocationTest, AFailedReadFailsTheCallAndCachesNothing) {
    auto s = store(300);
    kalvero_test::LogCapture logs;
    db_->exec("ALTER TABLE peers_subnetgeo RENAME TO peers_subnetgeo_away");
    // Called directly and not through where(), which would record the expected failure as one of
    // the test.
    auto failed = run_caller(s->get_server_location(socket_addr("5.10.1.1")));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text_with_causes().find("peers_subnetgeo"), std::string::npos)
        << failed.error().text_with_causes();
    EXPECT_EQ(logs.text().find("Location for"), std::string::npos) << "the city database is not asked";

    db_->exec("ALTER TABLE peers_subnetgeo_away RENAME TO peers_subnetgeo");
    db_->exec(range("5.0.0.0/8", "1", ten));
    // The same store must read the table again. Had the failed read left an empty table in the
    // cache, the city database would have answered ostra.
    EXPECT_EQ(where(*s, "5.10.1.1"), ten);

    Options unreachable = db_->options();
    unreachable.db_port = 1;
    auto far = PostgresDatabase::create_pool(unreachable, thread_.executor());
    // Making the pool succeeds although the server cannot be reached; the failure shows at the
    // first call that needs a connection.
    ASSERT_TRUE(far);
    EXPECT_FALSE(run_caller((*far)->get_server_location(socket_addr("5.10.1.1"))));
}

}  // namespace
}  // namespace kalvero_server
