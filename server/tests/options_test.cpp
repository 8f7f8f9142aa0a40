#include "options/options.h"

#include "test_environment.h"

#include <gtest/gtest.h>

#include <functional>

namespace kalvero_server {
namespace {

using testing::fixed_environment;

boost::system::result<Options, OptionsError> read(std::string_view document,
                                                  std::map<std::string, std::string> env = {}) {
    return Options::deserialize(toml::parse(document), fixed_environment(std::move(env)));
}

Options read_ok(std::string_view document, std::map<std::string, std::string> env = {}) {
    auto options = read(document, std::move(env));
    EXPECT_TRUE(options.has_value()) << document << ": " << options.error().to_string();
    return options ? *options : Options{};
}

TEST(OptionsTest, EmptyDocumentWithoutEnvironmentTakesBuiltInDefaults) {
    const Options options = read_ok("");
    EXPECT_EQ(options.db_host, "localhost");
    EXPECT_EQ(options.db_name, "kalvero");
    EXPECT_EQ(options.db_user, "kalvero");
    EXPECT_EQ(options.db_pass, "");
    EXPECT_EQ(options.db_port, 5432);
    EXPECT_EQ(options.db_pool_size, 64u);
    EXPECT_EQ(options.db_ssl_mode, SslMode::Disable);
    EXPECT_EQ(options.db_ca_cert, std::nullopt);
    EXPECT_EQ(options.this_server, "localhost:443");
    EXPECT_EQ(options.redis_server, "redis://localhost:32459");
    EXPECT_EQ(options.ca_key, "/var/lib/kalvero/ca/CA.key");
    EXPECT_EQ(options.ca_cert, "/var/lib/kalvero/ca/CA.pem");
    EXPECT_EQ(options.log_level, "info");
    EXPECT_EQ(options.version, "2.8.1705");
    EXPECT_EQ(options.rendezvous_mode, std::nullopt);
    EXPECT_TRUE(options.server.empty());
    EXPECT_EQ(options.master, std::nullopt);
    EXPECT_EQ(options.api_key, "");
    EXPECT_EQ(options.trace, 0);
    EXPECT_EQ(options.max_session_duration, 7200);
    EXPECT_FALSE(options.use_public_ip);
    EXPECT_EQ(options.conflict, std::nullopt);
    EXPECT_EQ(options.hostname_as_id, std::nullopt);
    EXPECT_FALSE(options.use_geo_relay);
    EXPECT_EQ(options.flush_interval, 60u);
    EXPECT_EQ(options.flush_batch, 1000u);
    EXPECT_EQ(options.cache_ttl, 300u);
    EXPECT_FALSE(options.cache_preload);
    EXPECT_FALSE(options.keep_statuses);
    EXPECT_EQ(options.geoip_db, "geolocation/SxGeoCity.dat");
}

TEST(OptionsTest, EnvironmentGivesDefaultsOnlyForAbsentKeys) {
    struct Case {
        std::string document;
        std::map<std::string, std::string> env;
        std::function<bool(const Options&)> holds;
        const char* what;
    };
    const std::string not_utf8 = "k\xff\xfe";
    const Case cases[] = {
        {"", {{"POSTGRES_HOST", "db.example"}}, [](auto& o) { return o.db_host == "db.example"; },
         "POSTGRES_HOST"},
        {"db_host = \"\"", {{"POSTGRES_HOST", "db.example"}},
         [](auto& o) { return o.db_host.empty(); }, "a key wins over its variable, even empty"},
        {"", {{"POSTGRES_DB", "d"}, {"POSTGRES_USER", "u"}, {"POSTGRES_PASSWORD", "p"}},
         [](auto& o) { return o.db_name == "d" && o.db_user == "u" && o.db_pass == "p"; },
         "POSTGRES_DB, POSTGRES_USER, POSTGRES_PASSWORD"},
        {"", {{"POSTGRES_DB", not_utf8}}, [](auto& o) { return o.db_name == "kalvero"; },
         "a value that is not UTF-8 counts as unset"},
        {"", {{"POSTGRES_PORT", "+5433"}}, [](auto& o) { return o.db_port == 5433; }, "port +5433"},
        {"", {{"POSTGRES_PORT", "0"}}, [](auto& o) { return o.db_port == 0; }, "port 0"},
        {"", {{"POSTGRES_PORT", "70000"}}, [](auto& o) { return o.db_port == 5432; }, "port 70000"},
        {"", {{"POSTGRES_PORT", "-1"}}, [](auto& o) { return o.db_port == 5432; }, "port -1"},
        {"", {{"POSTGRES_PORT", "54 33"}}, [](auto& o) { return o.db_port == 5432; }, "port 54 33"},
        {"", {{"POSTGRES_PORT", ""}}, [](auto& o) { return o.db_port == 5432; }, "empty port"},
        {"db_port = 6000", {{"POSTGRES_PORT", "5433"}}, [](auto& o) { return o.db_port == 6000; },
         "db_port key wins"},
        {"", {{"POSTGRES_CA_FILE", ""}}, [](auto& o) { return o.db_ca_cert == std::string(); },
         "an empty value is a value"},
        {"db_ca_cert = \"/f\"", {{"POSTGRES_CA_FILE", "/e"}},
         [](auto& o) { return o.db_ca_cert == "/f"; }, "db_ca_cert key wins"},
        {"", {{"REDIS_URL", "redis://r:1"}, {"VERSION", "3.0"}},
         [](auto& o) { return o.redis_server == "redis://r:1" && o.version == "3.0"; },
         "REDIS_URL and VERSION"},
        {"db_hsot = \"typo\"", {}, [](auto& o) { return o.db_host == "localhost"; },
         "a misspelt key is ignored"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds(read_ok(c.document, c.env))) << c.what;
    }
}

TEST(OptionsTest, ReadsEveryFormOfTheDocument) {
    const Options options = read_ok(R"(
        unknown_top = { anything = [1, 2.5, "x"] }
        db_ssl_mode = "Require"
        rendezvous_mode = "relay"
        conflict = false
        trace = 255
        db_pool_size = 9000000000
        max_session_duration = -5
        [master]
        url = "wss://m:1"
        extra = 1
        [[server]]
        listen = "0.0.0.0:443"
        key = "k.pem"
        cert = "c.pem"
        webroot = "/w"
        surplus = { nested = true }
        [[server]]
        listen = "/run/s.sock"
    )");
    EXPECT_EQ(options.db_ssl_mode, SslMode::Require);
    EXPECT_EQ(options.rendezvous_mode, "relay");
    EXPECT_EQ(options.conflict, false);
    EXPECT_EQ(options.trace, 255);
    EXPECT_EQ(options.db_pool_size, 9000000000u);
    EXPECT_EQ(options.max_session_duration, -5);
    ASSERT_TRUE(options.master);
    EXPECT_EQ(options.master->url, "wss://m:1");
    ASSERT_EQ(options.server.size(), 2u);
    EXPECT_EQ(options.server[0], (ServerConfig{"0.0.0.0:443", "k.pem", "c.pem", "/w"}));
    EXPECT_EQ(options.server[1],
              (ServerConfig{"/run/s.sock", std::nullopt, std::nullopt, "/var/lib/kalvero/certbot/webroot"}));

    const Options inline_forms =
        read_ok("server = [{ listen = \"a:1\" }]\nmaster = { url = \"u\" }\n");
    ASSERT_EQ(inline_forms.server.size(), 1u);
    EXPECT_EQ(inline_forms.server[0].listen, "a:1");
    EXPECT_EQ(inline_forms.master, MasterServerConfig{"u"});
}

TEST(OptionsTest, RejectsBadValuesWithTheirTexts) {
    struct Case {
        const char* document;
        const char* message;
    };
    const Case cases[] = {
        {"db_port = 70000", "invalid value: integer `70000`, expected u16"},
        {"db_pool_size = -1", "invalid value: integer `-1`, expected usize"},
        {"trace = 256", "invalid value: integer `256`, expected u8"},
        {"flush_batch = -3", "invalid value: integer `-3`, expected u64"},
        {"trace = 1.5", "invalid type: floating point `1.5`, expected u8"},
        {"cache_ttl = true", "invalid type: boolean `true`, expected u64"},
        {"cache_ttl = -1", "invalid value: integer `-1`, expected u64"},
        {"max_session_duration = \"long\"", "invalid type: string \"long\", expected i64"},
        {"db_host = 5", "invalid type: integer `5`, expected a string"},
        {"db_ca_cert = false", "invalid type: boolean `false`, expected a string"},
        {"use_public_ip = \"true\"", "invalid type: string \"true\", expected a boolean"},
        {"hostname_as_id = 1", "invalid type: integer `1`, expected a boolean"},
        {"db_ssl_mode = \"require\"",
         "unknown variant `require`, expected one of `Disable`, `Allow`, `Prefer`, `Require`, "
         "`VerifyCa`"},
        {"master = \"wss://m\"", "invalid type: string \"wss://m\", expected struct MasterServerConfig"},
        {"[master]\nuri = \"typo\"", "missing field `url`"},
        {"server = \"a:1\"", "invalid type: string \"a:1\", expected a sequence"},
        {"server = { listen = \"a:1\" }", "invalid type: map, expected a sequence"},
        {"server = [1]", "invalid type: integer `1`, expected struct ServerConfig"},
        {"[[server]]\nkey = \"k\"", "missing field `listen`"},
        {"[[server]]\nlisten = \"a:1\"\nkey = 7", "invalid type: integer `7`, expected a string"},
        {"db_name = \"say \\\"hi\\\"\\n\"\ndb_user = 1", "invalid type: integer `1`, expected a string"},
        // The first bad key in document order is the one reported.
        {"trace = 999\ndb_host = 1", "invalid value: integer `999`, expected u8"},
    };
    for (const auto& c : cases) {
        auto options = read(c.document);
        ASSERT_FALSE(options.has_value()) << c.document;
        EXPECT_EQ(options.error().message, c.message) << c.document;
        EXPECT_GT(options.error().line, 0u) << c.document;
    }
}

// The login carries the API key, so a master reached over plain ws:// must
// be this machine.
TEST(OptionsTest, PlainWsMasterUrlOnlyToLoopback) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"wss://master.example:21117", true},
        {"ws://127.0.0.1:21117", true},
        {"ws://127.9.8.7:21117/ws", true},
        {"WS://LOCALHOST:1", true},
        {"ws://[::1]:21117", true},
        {"ws://[::ffff:127.0.0.1]:1", true},
        {"ws://127.1:1", true},  // 127.0.0.1 in its short form
        {"u", true},             // not a URL at all: the link reports it at each attempt
        {"ws://master.example:21117", false},
        {"ws://10.0.0.1:21117", false},
        {"ws://[::2]:21117", false},
        {"ws://localhost.example.com:1", false},
        {"ws://user:pw@192.168.1.1", false},
    };
    for (const auto& c : cases) {
        const std::string document = std::string("[master]\nurl = \"") + c.url + "\"\n";
        auto options = read(document);
        EXPECT_EQ(options.has_value(), c.accepted) << c.url;
        if (options || c.accepted) continue;
        EXPECT_EQ(options.error().message,
                  "invalid value: a ws:// master url would send the API key in clear; use wss:// "
                  "(ws:// only to localhost, 127.0.0.0/8 or ::1)");
        EXPECT_EQ(options.error().line, 2u) << "the position of the url";
    }
}

TEST(OptionsTest, RendezvousModeForcesPunchType) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<PunchType> forced;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"nat", PunchType::NAT}, {"relay", PunchType::RELAY},
        {"NAT", PunchType::AUTO},     {"", PunchType::AUTO},   {"local", PunchType::AUTO},
    };
    for (const auto& c : cases) {
        Options options;
        options.rendezvous_mode = c.mode;
        EXPECT_EQ(options.punch_type(), c.forced) << c.mode.value_or("(unset)");
    }
}

TEST(OptionsTest, PrintedFormIsOneLineInDeclaredOrder) {
    EXPECT_EQ(Options{}.fmt_debug(),
              "Options { db_host: \"localhost\", db_name: \"kalvero\", db_user: \"kalvero\", "
              "db_pass: EMPTY, db_port: 5432, db_pool_size: 64, db_ssl_mode: Disable, "
              "db_ca_cert: None, this_server: \"localhost:443\", "
              "redis_server: \"redis://localhost:32459\", ca_key: \"/var/lib/kalvero/ca/CA.key\", "
              "ca_cert: \"/var/lib/kalvero/ca/CA.pem\", log_level: \"info\", version: \"2.8.1705\", "
              "rendezvous_mode: None, server: [], master: None, api_key: EMPTY, trace: 0, "
              "max_session_duration: 7200, use_public_ip: false, conflict: None, "
              "hostname_as_id: None, use_geo_relay: false, flush_interval: 60, "
              "flush_batch: 1000, cache_ttl: 300, cache_preload: false, keep_statuses: false, "
              "geoip_db: \"geolocation/SxGeoCity.dat\" }");

    Options options;
    options.db_host = "a \"quoted\"\\host\n";
    options.db_ssl_mode = SslMode::VerifyCa;
    options.db_ca_cert = "/ca.pem";
    options.rendezvous_mode = "nat";
    options.server = {{"0:443", "k", std::nullopt, "/w"}, {"/s", std::nullopt, std::nullopt, ""}};
    options.master = MasterServerConfig{"wss://m:1"};
    options.conflict = true;
    options.hostname_as_id = false;
    const std::string text = options.fmt_debug();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    for (const char* part : {
             "db_host: \"a \\\"quoted\\\"\\\\host\\n\", ",
             "db_ssl_mode: VerifyCa, db_ca_cert: Some(\"/ca.pem\"), ",
             "rendezvous_mode: Some(\"nat\"), ",
             "server: [ServerConfig { listen: \"0:443\", key: Some(\"k\"), cert: None, webroot: \"/w\" }, "
             "ServerConfig { listen: \"/s\", key: None, cert: None, webroot: \"\" }], ",
             "master: Some(MasterServerConfig { url: \"wss://m:1\" }), ",
             "conflict: Some(true), hostname_as_id: Some(false), ",
         }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nnot in\n" << text;
    }
}

TEST(OptionsTest, PrintedFormShowsNoSecret) {
    Options options;
    options.db_pass = "pg-secret-1";
    options.api_key = "api-secret-2";
    options.redis_server = "redis://default:redis-secret-3@cache:6379/0?password=redis-secret-4";
    options.master = MasterServerConfig{"wss://slave:master-secret-5@master.example:21117/ws"};
    const std::string text = options.fmt_debug();
    for (const char* secret :
         {"pg-secret-1", "api-secret-2", "redis-secret-3", "redis-secret-4", "master-secret-5"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("db_pass: MASKED, "), std::string::npos);
    EXPECT_NE(text.find("api_key: MASKED, "), std::string::npos);
    EXPECT_NE(text.find("redis_server: \"redis://MASKED@cache:6379/0?password=MASKED\""),
              std::string::npos);
    EXPECT_NE(text.find("url: \"wss://MASKED@master.example:21117/ws\""), std::string::npos);
}

TEST(OptionsTest, UrlCredentialsAreMaskedAndTheRestKept) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"redis://localhost:32459", "redis://localhost:32459"},
        {"redis://:pw@h:1", "redis://MASKED@h:1"},
        {"redis://u:p@ss@h:1/2", "redis://MASKED@h:1/2"},
        {"rediss://h:1/0?db=2&pass=x&user=me#frag", "rediss://h:1/0?db=2&pass=MASKED&user=me#frag"},
        {"redis+unix:///tmp/r.sock?password=x", "redis+unix:///tmp/r.sock?password=MASKED"},
        {"u:p@host:1", "MASKED@host:1"},
        {"http://h/path@not-credentials", "http://h/path@not-credentials"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kalvero_server
