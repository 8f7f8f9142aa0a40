#include "store/server_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kalvero_server {
namespace {

namespace ip = boost::asio::ip;

ServerState sample(bool with_optionals, const char* addr_text) {
    ServerState s = ServerState::make_default();
    s.id = "123456789";
    s.uuid = "f1b2";
    s.status = "online";
    s.addr = ip::tcp::endpoint(ip::make_address(addr_text), 40123);
    s.platform = "Windows";
    s.username = "ann \"quoted\" \\ back\n";
    s.hostname = "h\x01st\x7f";
    s.version = "1.2.3";
    s.uname = "Ünïcode ✓";
    s.free_tier = true;
    s.secret = "s3cr3t";
    s.created = TimePoint{1700000000, 123456789};
    s.has_certifiate = true;
    if (with_optionals) {
        s.relay = "relay.example";
        s.domain = "example.org";
        s.updated = TimePoint{1700000100, 0};
        s.utc_offset = -60;
    }
    return s;
}

const char* const kCompactAll =
    R"({"id":"123456789","uuid":"f1b2","status":"online","addr":"192.0.2.7:40123","platform":"Windows",)"
    R"("username":"ann \"quoted\" \\ back\n","hostname":"h\u0001st)"
    "\x7f"
    R"(","version":"1.2.3","relay":"relay.example","uname":"Ünïcode ✓","domain":"example.org",)"
    R"("free_tier":true,"secret":"s3cr3t","created":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789},)"
    R"("updated":{"secs_since_epoch":1700000100,"nanos_since_epoch":0},"has_certifiate":true,"utc_offset":-60})";

TEST(ServerStateJson, WritesTheCompactFormExactly) {
    auto text = serialize_server_state(sample(true, "192.0.2.7"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, kCompactAll);

    ServerState none = sample(false, "192.0.2.7");
    auto t2 = serialize_server_state(none);
    ASSERT_TRUE(t2);
    EXPECT_NE(t2->find(R"("relay":null,)"), std::string::npos);
    EXPECT_NE(t2->find(R"("domain":null,)"), std::string::npos);
    EXPECT_NE(t2->find(R"("updated":null,)"), std::string::npos);
    EXPECT_NE(t2->find(R"("utc_offset":null})"), std::string::npos);
}

TEST(ServerStateJson, RoundTripsForBothAddressFamiliesWithAndWithoutOptionals) {
    for (const char* addr : {"192.0.2.7", "2001:db8::1", "::ffff:1.2.3.4"}) {
        for (bool optionals : {false, true}) {
            ServerState s = sample(optionals, addr);
            auto text = serialize_server_state(s);
            ASSERT_TRUE(text) << text.error().message();
            auto back = ServerState::deserialize(*text);
            ASSERT_TRUE(back) << back.error().message() << " for " << *text;
            EXPECT_EQ(*back, s) << *text;
        }
    }
    ServerState scoped = sample(false, "fe80::1");
    auto a = scoped.addr.address().to_v6();
    a.scope_id(3);
    scoped.addr = ip::tcp::endpoint(a, 80);
    auto text = serialize_server_state(scoped);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("addr":"[fe80::1%3]:80")"), std::string::npos) << *text;
    auto back = ServerState::deserialize(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->addr, scoped.addr);
}

TEST(ServerStateJson, WritingATimeBeforeTheEpochFails) {
    ServerState s = sample(false, "192.0.2.7");
    s.created = TimePoint{-1, 0};
    EXPECT_FALSE(serialize_server_state(s));
    s.created = TimePoint{0, 0};
    s.updated = TimePoint{-5, 10};
    EXPECT_FALSE(serialize_server_state(s));
}

TEST(ServerStateJson, ReadsMembersInAnyOrderWithExtrasAndBlanks) {
    const char* shuffled = " \r\n\t{ \"utc_offset\" : -60 , \"has_certifiate\":true, \"extra\": {\"a\":[1,{\"b\":null}],"
                           "\"id\":\"dup inside extra is fine\"},"
                           "\"updated\":{\"nanos_since_epoch\":0,\"secs_since_epoch\":1700000100},"
                           "\"created\":[1700000000,123456789],\"secret\":\"s3cr3t\",\"free_tier\":true,"
                           "\"domain\":\"example.org\",\"uname\":\"\\u00dcn\\u00efcode \\u2713\",\"relay\":\"relay.example\","
                           "\"version\":\"1.2.3\",\"hostname\":\"h\\u0001st\x7f\",\"more\":[\"x\",2.5,false],"
                           "\"username\":\"ann \\\"quoted\\\" \\\\ back\\n\",\"platform\":\"Windows\","
                           "\"addr\":\"192.0.2.7:40123\",\"status\":\"online\",\"uuid\":\"f1b2\",\"id\":\"123456789\" } \n";
    auto read = ServerState::deserialize(shuffled);
    ASSERT_TRUE(read) << read.error().message();
    auto compact = ServerState::deserialize(kCompactAll);
    ASSERT_TRUE(compact) << compact.error().message();
    EXPECT_EQ(*read, *compact);
    EXPECT_EQ(*read, sample(true, "192.0.2.7"));
}

// The compact record without the optional members, with one member replaced
// or removed, to build the refusal cases.
std::string record_with(std::string_view member, std::string_view value) {
    std::string base =
        R"({"id":"1","uuid":"u","status":"online","addr":"1.2.3.4:5","platform":"p","username":"n",)"
        R"("hostname":"h","version":"v","uname":"un","free_tier":false,"secret":"",)"
        R"("created":{"secs_since_epoch":10,"nanos_since_epoch":20},"has_certifiate":false})";
    std::string key = "\"" + std::string(member) + "\":";
    auto at = base.find(key);
    if (at == std::string::npos) {
        base.insert(base.size() - 1, "," + key + std::string(value));
        return base;
    }
    auto end = at + key.size();
    int depth = 0;
    bool in_string = false;
    for (; end < base.size(); ++end) {
        char c = base[end];
        if (in_string) {
            if (c == '\\') ++end;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) break;
    }
    if (value.empty()) {
        // Drop the member and one neighbouring comma.
        if (base[end] == ',') base.erase(at, end - at + 1);
        else base.erase(at - 1, end - at + 1);
    } else {
        base.replace(at + key.size(), end - at - key.size(), value);
    }
    return base;
}

TEST(ServerStateJson, OptionalMembersMayBeMissing) {
    auto read = ServerState::deserialize(record_with("id", "\"1\""));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(read->relay);
    EXPECT_FALSE(read->domain);
    EXPECT_FALSE(read->updated);
    EXPECT_FALSE(read->utc_offset);
    EXPECT_EQ(read->created, (TimePoint{10, 20}));
}

TEST(ServerStateJson, RefusesBadRecordsWithTheirError) {
    struct Case {
        std::string json;
        std::string error_part;
    };
    const Case cases[] = {
        {record_with("uuid", ""), "missing field `uuid`"},
        {record_with("has_certifiate", ""), "missing field `has_certifiate`"},
        {record_with("id", "null"), "invalid type: null"},
        {record_with("id", "5"), "invalid type"},
        {record_with("free_tier", "1"), "invalid type"},
        {record_with("relay", "7"), "invalid type"},
        {R"("text")", "struct ServerState"},
        {"42", "struct ServerState"},
        {"null", "struct ServerState"},
        {"", ""},
        {record_with("addr", R"("1.2.3.4")"), "invalid socket address syntax"},
        {record_with("addr", R"("example.org:80")"), "invalid socket address syntax"},
        {record_with("addr", "80"), "socket address"},
        {record_with("utc_offset", "2147483648"), ""},
        {record_with("utc_offset", "-2147483649"), ""},
        {record_with("utc_offset", "1.5"), "invalid type"},
        {record_with("created", R"({"secs_since_epoch":1,"nanos_since_epoch":2,"x":3})"), "unknown field `x`"},
        {record_with("created", R"({"secs_since_epoch":1,"secs_since_epoch":2,"nanos_since_epoch":3})"),
         "duplicate field `secs_since_epoch`"},
        {record_with("created", R"({"secs_since_epoch":1})"), "missing field `nanos_since_epoch`"},
        {record_with("created", R"({"secs_since_epoch":-1,"nanos_since_epoch":0})"), ""},
        {record_with("created", R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000})"),
         "overflow deserializing SystemTime"},
        {record_with("created", "[1]"), ""},
        {record_with("updated", R"({"secs_since_epoch":1,"nanos_since_epoch":2})").insert(1, R"("updated":null,)"),
         "duplicate field `updated`"},
        {R"({"id":"1","id":"2"})", "duplicate field `id`"},
        {record_with("id", "\"1\"") + "x", "trailing characters"},
        {record_with("id", "\"1\"") + " {}", "trailing characters"},
        {R"({"id":"1")", ""},
        {R"(["1","u","online","1.2.3.4:5","p","n","h","v",null,"un",null,false,"",[1,2],null,false])",
         "invalid length 16, expected struct ServerState with 17 elements"},
        {R"(["1","u","online","1.2.3.4:5","p","n","h","v",null,"un",null,false,"",[1,2],null,false,null,1])",
         "trailing characters"},
        {"\"\xff\"", ""},
    };
    for (const auto& c : cases) {
        auto read = ServerState::deserialize(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_NE(read.error().message().find(c.error_part), std::string::npos) << c.json << " gave " << read.error().message();
        EXPECT_FALSE(read.error().message().empty()) << c.json;
    }
}

TEST(ServerStateJson, ReadsTheArrayFormAndItsValues) {
    const char* array =
        R"([ "1","u","online","[::1]:80","p","n","h","v",null,"un","d",true,"",[5,1000000007],null,false,-60 ])";
    auto read = ServerState::deserialize(array);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->addr.address().is_v6());
    EXPECT_EQ(read->addr, ip::tcp::endpoint(ip::make_address("::1"), 80));
    EXPECT_EQ(read->created, (TimePoint{6, 7}));
    EXPECT_EQ(read->domain, "d");
    EXPECT_EQ(read->utc_offset, -60);
    auto written = serialize_server_state(*read);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find(R"("utc_offset":-60})"), std::string::npos);

    auto carried = ServerState::deserialize(
        record_with("created", R"({"secs_since_epoch":100,"nanos_since_epoch":1000000042})"));
    ASSERT_TRUE(carried) << carried.error().message();
    EXPECT_EQ(carried->created, (TimePoint{101, 42}));

    auto extreme = ServerState::deserialize(record_with("utc_offset", "-2147483648"));
    ASSERT_TRUE(extreme) << extreme.error().message();
    EXPECT_EQ(extreme->utc_offset, std::numeric_limits<std::int32_t>::min());
}

TEST(ServerStateDebug, MasksTheSecretAndShowsEveryField) {
    ServerState s = sample(true, "2001:db8::1");
    EXPECT_EQ(s.fmt_debug(),
              "ServerState { id: \"123456789\", uuid: \"f1b2\", status: \"online\", addr: [2001:db8::1]:40123, "
              "platform: \"Windows\", username: \"ann \\\"quoted\\\" \\\\ back\\n\", hostname: \"h\\u{1}st\\u{7f}\", "
              "version: \"1.2.3\", relay: Some(\"relay.example\"), uname: \"Ünïcode ✓\", domain: Some(\"example.org\"), "
              "free_tier: true, secret: \"MASKED\", "
              "created: SystemTime { tv_sec: 1700000000, tv_nsec: 123456789 }, "
              "updated: Some(SystemTime { tv_sec: 1700000100, tv_nsec: 0 }), has_certifiate: true, "
              "utc_offset: Some(-60) }");
    s = sample(false, "192.0.2.7");
    s.secret.clear();
    std::string text = s.fmt_debug();
    EXPECT_NE(text.find("secret: \"\","), std::string::npos) << text;
    EXPECT_NE(text.find("relay: None,"), std::string::npos) << text;
    EXPECT_NE(text.find("addr: 192.0.2.7:40123,"), std::string::npos) << text;
    EXPECT_NE(text.find("utc_offset: None }"), std::string::npos) << text;
}

TEST(ServerStateDebug, NeverShowsANonEmptySecret) {
    for (const char* secret : {"x", "MASKED-not", "\"", "0123456789abcdef"}) {
        ServerState s = ServerState::make_default();
        s.secret = secret;
        std::string text = s.fmt_debug();
        EXPECT_NE(text.find("secret: \"MASKED\""), std::string::npos);
        if (std::string(secret).size() > 1) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST(RelayJson, WritesShortestNumbersAndReadsAnyOrder) {
    struct Case {
        const char* host;
        double lat, lon;
        const char* json;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"r", 55, -3, R"({"host":"r","lat":55.0,"lon":-3.0})"},
        {"a\"b", 0.1, 1e-7, R"({"host":"a\"b","lat":0.1,"lon":1e-7})"},
        {"x", 48.858093, 2.294694, R"({"host":"x","lat":48.858093,"lon":2.294694})"},
        {"y", 1e21, -0.0, R"({"host":"y","lat":1e21,"lon":-0.0})"},
        {"z", nan, std::numeric_limits<double>::infinity(), R"({"host":"z","lat":null,"lon":null})"},
    };
    for (const auto& c : cases) {
        const Relay relay{c.host, c.lat, c.lon};
        EXPECT_EQ(relay.serialize(), c.json);
        if (std::isfinite(c.lat)) {
            auto back = Relay::deserialize(c.json);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, relay);
        }
    }
    auto read = Relay::deserialize(R"({"lon":1,"extra":[{}],"lat":2,"host":"r"})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (Relay{"r", 2.0, 1.0}));
    auto arr = Relay::deserialize(R"(["r",2.5e1,-1])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(*arr, (Relay{"r", 25.0, -1.0}));
}

TEST(RelayJson, RefusesBadRelays) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"host":"r","lat":1})", "missing field `lon`"},
        {R"({"host":"r","lat":1,"lon":2,"lat":3})", "duplicate field `lat`"},
        {R"(["r",1])", "struct Relay with 3 elements"},
        {R"("r")", "struct Relay"},
        {R"({"host":1,"lat":1,"lon":2})", "invalid type"},
        {R"({"host":"r","lat":"1","lon":2})", "invalid type"},
    };
    for (const auto& [json, part] : cases) {
        auto read = Relay::deserialize(json);
        ASSERT_FALSE(read) << json;
        EXPECT_NE(read.error().message().find(part), std::string::npos) << json << " gave " << read.error().message();
    }
}

TEST(RelayJson, ListRoundTripsInOrder) {
    std::vector<Relay> relays{{"a", 1.5, 2}, {"b", -10, 20.25}};
    std::string text = serialize_relays(relays);
    EXPECT_EQ(text, R"([{"host":"a","lat":1.5,"lon":2.0},{"host":"b","lat":-10.0,"lon":20.25}])");
    auto back = deserialize_relays(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, relays);
    EXPECT_EQ(serialize_relays({}), "[]");
    EXPECT_FALSE(deserialize_relays(R"([{"host":"a","lat":1}])"));
    EXPECT_FALSE(deserialize_relays(R"({"host":"a"})"));
}

}  // namespace
}  // namespace kalvero_server
