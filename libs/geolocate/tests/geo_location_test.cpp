/*
 * Checks the two written forms of a GeoLocation: JSON, which must read back to an equal value, and
 * a one-line text, which is only written. The JSON tests work on optional values, with null for no
 * location, and then feed the reader objects that lack a member or hold a wrong type. One sample
 * location is shared by the tests.
 */
#include "geo_location.h"

#include <gtest/gtest.h>

namespace geolocate {
namespace {

const GeoLocation moscowish{55.75, 37.6, "Москва", "Москва", "Россия", "RU"};

TEST(GeoLocationJson, WritesMembersInOrderAndReadsThemBack) {
    EXPECT_EQ(to_json_text(moscowish),
              R"({"lat":55.75,"lon":37.6,"city":"Москва","region":"Москва","country":"Россия","country_iso":"RU"})");
    EXPECT_EQ(to_json_text(std::nullopt), "null");

    for (const std::optional<GeoLocation>& value :
         {std::optional<GeoLocation>(moscowish), std::optional<GeoLocation>(),
          std::optional<GeoLocation>(GeoLocation{-0.5, 179.99999, "", "", "Страна \"X\"", "XX"})}) {
        // Two layers come back: the result tells whether the text was readable, the optional
        // inside it whether there is a location. So "null" is a success that holds an empty
        // optional.
        auto back = from_json_text(to_json_text(value));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, value);
    }
    // Whole numbers read back as numbers, and the order of members read does
    // not matter.
    auto reordered = from_json_text(R"({"country_iso":"RU","country":"Россия","region":"","city":"","lon":37,"lat":55})");
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(**reordered, (GeoLocation{55, 37, "", "", "Россия", "RU"}));
}

TEST(GeoLocationJson, RefusesIncompleteOrMistypedObjects) {
    const std::string complete = to_json_text(moscowish);
    for (const char* member : {"lat", "lon", "city", "region", "country", "country_iso"}) {
        auto value = nlohmann::ordered_json::parse(complete);
        // Each pass parses a fresh copy and drops one member, so a refusal is due to that member
        // alone.
        value.erase(member);
        EXPECT_TRUE(from_json_value(value).has_error()) << "without " << member;
    }
    for (const char* text : {R"({"lat":"55","lon":37,"city":"","region":"","country":"","country_iso":""})",
                             R"({"lat":55,"lon":37,"city":1,"region":"","country":"","country_iso":""})",
                             R"([55, 37])", R"("Москва")", R"({"lat":55,)"}) {
        EXPECT_TRUE(from_json_text(text).has_error()) << text;
    }
}

TEST(GeoLocationText, NamesTheRecordAndEveryMember) {
    EXPECT_EQ(to_string(moscowish),
              R"(GeoLocation { lat: 55.75, lon: 37.6, city: "Москва", region: "Москва", country: "Россия", )"
              R"(country_iso: "RU" })");
    // Whole coordinates still get a decimal part, 55 as 55.0, and a quote inside a name is
    // escaped.
    EXPECT_EQ(to_string(GeoLocation{55, -3, "a\"b", "", "", ""}),
              R"(GeoLocation { lat: 55.0, lon: -3.0, city: "a\"b", region: "", country: "", country_iso: "" })");
}

}  // namespace
}  // namespace geolocate
