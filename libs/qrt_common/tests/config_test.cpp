#include "config/config.h"

#include "shell_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qrt_common {
namespace {

using testing::run_command;
using testing::TempDir;
using testing::write_bytes;

TomlResult<Config> read(std::string_view text) { return Config::deserialize(toml::parse(text)); }

std::string read_error(std::string_view text) {
    auto config = read(text);
    if (config) return "(read fine)";
    return config.error().message();
}

// A record that uses every key, with texts that need the escaped form.
Config full_record() {
    Config c;
    c.id = "123456789";
    c.enc_id = "enc";
    c.password = "it's \"quoted\"\\";
    c.master_key = "line\nbreak\ttab";
    c.salt = "Zürich \u00e9";
    c.use_random_uuid = true;
    c.private_key = {0, 255, 7};
    c.certificate = {42};
    c.uuid = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
    c.roots = {{1, 2}, {}, {3}};
    c.saved_perms = {"keyboard", "clipboard"};
    c.access_token = "token\x01";
    c.temp_password = "";
    c.current_server = 9223372036854775807u;
    c.auth_header = AuthHeader{AuthScheme::Basic, "admin", "pa'ss"};
    c.servers = {ServerAddr{"relay.example", 21116, true, "t1"}, ServerAddr{"10.0.0.1", 0, false, ""}};
    return c;
}

TEST(ConfigToml, ReadingRefusesBadValuesWithTheirTexts) {
    struct Case {
        const char* document;
        const char* error;
    };
    const Case cases[] = {
        {"[[servers]]\nport = 70000", "invalid value: integer `70000`, expected u16"},
        {"current_server = -1", "invalid value: integer `-1`, expected usize"},
        {"private_key = [1, 256]", "invalid value: integer `256`, expected u8"},
        {"roots = [[1], [-1]]", "invalid value: integer `-1`, expected u8"},
        {"id = 5", "invalid type: integer `5`, expected a string"},
        {"use_random_uuid = 1", "invalid type: integer `1`, expected a boolean"},
        {"use_random_uuid = 'yes'", "invalid type: string \"yes\", expected a boolean"},
        {"uuid = 1.5", "invalid type: floating point `1.5`, expected a string"},
        {"uuid = 2.0", "invalid type: floating point `2.0`, expected a string"},
        {"id = true", "invalid type: boolean `true`, expected a string"},
        {"id = [1]", "invalid type: sequence, expected a string"},
        {"id = {a = 1}", "invalid type: map, expected a string"},
        {"id = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
        {"private_key = 'ab'", "invalid type: string \"ab\", expected a sequence"},
        {"private_key = [true]", "invalid type: boolean `true`, expected u8"},
        {"roots = [1]", "invalid type: integer `1`, expected a sequence"},
        {"saved_perms = ['a', 2]", "invalid type: integer `2`, expected a string"},
        {"current_server = 'x'", "invalid type: string \"x\", expected usize"},
        {"[auth_header]\nscheme = 'Basic'\nlogin = 'l'", "missing field `password`"},
        {"[auth_header]\npassword = 'p'", "missing field `scheme`"},
        {"[auth_header]\nscheme = 'Bearer'\nlogin = 'l'\npassword = 'p'", "unknown variant `Bearer`, expected `Basic`"},
        {"[auth_header]\nscheme = 'basic'", "unknown variant `basic`, expected `Basic`"},
        {"[auth_header]\nscheme = {}", "enum table must contain exactly one table"},
        {"[auth_header]\nscheme = {Basic = 1, Other = 2}", "enum table must contain exactly one table"},
        {"[auth_header]\nscheme = {Bearer = 1}", "unknown variant `Bearer`, expected `Basic`"},
        {"[auth_header]\nscheme = 'Basic'\nlogin = 7\npassword = 'p'", "invalid type: integer `7`, expected a string"},
        {"auth_header = ['Basic', 'l']", "invalid length 2, expected struct AuthHeader with 3 elements"},
        {"auth_header = 'x'", "invalid type: string \"x\", expected struct AuthHeader"},
        {"servers = [1]", "invalid type: integer `1`, expected struct ServerAddr"},
        {"servers = 'a'", "invalid type: string \"a\", expected a sequence"},
        {"[[servers]]\ninit = 'no'", "invalid type: string \"no\", expected a boolean"},
        // The first bad key of the document is the one reported.
        {"uuid = 1\nid = true", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.document), c.error) << c.document;
}

TEST(ConfigToml, ReadingFillsDefaultsAndSkipsForeignKeys) {
    EXPECT_EQ(read("").value(), Config::default_config());
    EXPECT_EQ(read("other = 1\nnested = {a = [1, 'x']}\n[table]\nx = 1979-05-27\n[[list]]\ny = 2.5").value(),
              Config::default_config());

    auto partial = read("id = 'peer'\n[[servers]]\nhost = 'h'\nextra = true").value();
    Config expected;
    expected.id = "peer";
    expected.servers = {ServerAddr{"h", 0, false, ""}};
    EXPECT_EQ(partial, expected);

    // The other forms of auth_header and of its scheme.
    auto as_array = read("auth_header = ['Basic', 'l', 'p']").value();
    ASSERT_TRUE(as_array.auth_header);
    EXPECT_EQ(*as_array.auth_header, (AuthHeader{AuthScheme::Basic, "l", "p"}));
    auto as_table = read("auth_header = {password = 'p', login = 'l', scheme = {Basic = 'x'}, other = 1}").value();
    EXPECT_EQ(as_table.auth_header, as_array.auth_header);

    auto big = read("current_server = 9223372036854775807\n[[servers]]\nport = 65535").value();
    EXPECT_EQ(big.current_server, 9223372036854775807u);
    EXPECT_EQ(big.servers.at(0).port, 65535);
}

TEST(ConfigToml, WritesTheDefaultRecordInFull) {
    auto text = Config::serialize(Config::default_config());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "id = ''\n"
              "enc_id = ''\n"
              "password = ''\n"
              "master_key = ''\n"
              "salt = ''\n"
              "use_random_uuid = false\n"
              "private_key = []\n"
              "certificate = []\n"
              "uuid = ''\n"
              "roots = []\n"
              "saved_perms = []\n"
              "access_token = ''\n"
              "temp_password = ''\n"
              "current_server = 0\n"
              "servers = []\n");
    EXPECT_EQ(read(*text).value(), Config::default_config());
}

TEST(ConfigToml, WritesArraysTablesAndStringsInThePrettyForm) {
    Config c;
    c.id = "it's";
    c.private_key = {7};
    c.certificate = {1, 2};
    c.saved_perms = {"a"};
    c.auth_header = AuthHeader{AuthScheme::Basic, "admin", "secret"};
    c.servers = {ServerAddr{"relay.example", 21116, true, "tok"}};
    auto text = Config::serialize(c);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text,
              "id = \"it's\"\n"
              "enc_id = ''\n"
              "password = ''\n"
              "master_key = ''\n"
              "salt = ''\n"
              "use_random_uuid = false\n"
              "private_key = [7]\n"
              "certificate = [\n"
              "    1,\n"
              "    2,\n"
              "]\n"
              "uuid = ''\n"
              "roots = []\n"
              "saved_perms = ['a']\n"
              "access_token = ''\n"
              "temp_password = ''\n"
              "current_server = 0\n"
              "\n"
              "[auth_header]\n"
              "scheme = 'Basic'\n"
              "login = 'admin'\n"
              "password = 'secret'\n"
              "\n"
              "[[servers]]\n"
              "host = 'relay.example'\n"
              "port = 21116\n"
              "init = true\n"
              "access_token = 'tok'\n");
    EXPECT_EQ(read(*text).value(), c);

    auto full = full_record();
    auto full_text = Config::serialize(full);
    ASSERT_TRUE(full_text) << full_text.error().message();
    EXPECT_EQ(read(*full_text).value(), full) << *full_text;

    // servers = [] can't follow the [auth_header] table.
    c.servers.clear();
    EXPECT_FALSE(Config::serialize(c));
    // TOML can't hold text that is not UTF-8.
    Config binary;
    binary.salt = "\xFF";
    EXPECT_FALSE(Config::serialize(binary));
}

TEST(ConfigToml, PythonReadsTheWrittenDocument) {
    TempDir dir;
    auto text = Config::serialize(full_record());
    ASSERT_TRUE(text);
    write_bytes(dir / "Kalvero.toml", *text);
    auto result = run_command(dir.path(),
                              "/usr/bin/python3 -c 'import json, sys, tomllib; "
                              "print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))' Kalvero.toml");
    ASSERT_EQ(result.status, 0) << result.output << "\n" << *text;

    nlohmann::json expected = {
        {"id", "123456789"},
        {"enc_id", "enc"},
        {"password", "it's \"quoted\"\\"},
        {"master_key", "line\nbreak\ttab"},
        {"salt", "Zürich \u00e9"},
        {"use_random_uuid", true},
        {"private_key", {0, 255, 7}},
        {"certificate", {42}},
        {"uuid", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {"roots", {{1, 2}, nlohmann::json::array(), {3}}},
        {"saved_perms", {"keyboard", "clipboard"}},
        {"access_token", "token\x01"},
        {"temp_password", ""},
        {"current_server", 9223372036854775807},
        {"auth_header", {{"scheme", "Basic"}, {"login", "admin"}, {"password", "pa'ss"}}},
        {"servers",
         {{{"host", "relay.example"}, {"port", 21116}, {"init", true}, {"access_token", "t1"}},
          {{"host", "10.0.0.1"}, {"port", 0}, {"init", false}, {"access_token", ""}}}},
    };
    EXPECT_EQ(nlohmann::json::parse(result.output), expected) << *text;
}

}  // namespace
}  // namespace qrt_common
