#include "options/command_line.h"

#include "test_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace kalvero_server {
namespace {

namespace fs = std::filesystem;
using testing::fixed_environment;

std::variant<CommandLine, CommandLineExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kalvero-server");
    return parse_command_line(args);
}

TEST(CommandLineTest, AcceptsLongShortAndAttachedForms) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const CommandLine&)> holds;
    };
    const Case cases[] = {
        {{}, [](auto& c) { return !c.loglevel && !c.server && !c.config && !c.geoipdb && !c.trace &&
                                  !c.usepublicip && !c.conflict && !c.usegeorelay; }},
        {{"-l", "warn"}, [](auto& c) { return c.loglevel == "warn"; }},
        {{"--loglevel=trace"}, [](auto& c) { return c.loglevel == "trace"; }},
        {{"--server", "rs.example"}, [](auto& c) { return c.server == "rs.example"; }},
        {{"-C", "/etc/k.toml", "-G", "/g.dat"},
         [](auto& c) { return c.config == "/etc/k.toml" && c.geoipdb == "/g.dat"; }},
        {{"-t", "+9"}, [](auto& c) { return c.trace == "+9"; }},
        {{"--trace=nine"}, [](auto& c) { return c.trace == "nine"; }},
        {{"-p", "-c", "-g"}, [](auto& c) { return c.usepublicip && c.conflict && c.usegeorelay; }},
        {{"-pg"}, [](auto& c) { return c.usepublicip && !c.conflict && c.usegeorelay; }},
        {{"--usepublicip", "--conflict", "--usegeorelay"},
         [](auto& c) { return c.usepublicip && c.conflict && c.usegeorelay; }},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<CommandLineExit>(parsed).err;
        EXPECT_TRUE(c.holds(std::get<CommandLine>(parsed)));
    }
}

TEST(CommandLineTest, RejectedCommandLinesEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-l", "WARN"},      {"--loglevel", "verbose"}, {"-p", "-p"},     {"-c", "--conflict"},
        {"-s", "a", "-s", "b"}, {"--trace=1", "-t", "2"}, {"--nope"},     {"stray"},
        {"-l"},              {"-s", "bad\xff"},
    };
    for (const auto& args : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << args.front();
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 2) << args.front();
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find("Usage: kalvero-server [OPTIONS]"), std::string::npos) << exit.err;
    }
}

TEST(CommandLineTest, HelpAndVersionEndWithStatusZero) {
    auto version = parse({"-V"});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(version));
    EXPECT_EQ(std::get<CommandLineExit>(version).status, 0);
    EXPECT_EQ(std::get<CommandLineExit>(version).out, "kalvero-server 2.8.1705-15407\n");

    auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
    const auto& exit = std::get<CommandLineExit>(help);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.empty());
    for (const char* line :
         {"A remote control software.\n", "-l, --loglevel <LEVEL>", "Log level",
          "-s, --server <DOMAIN>", "Specify server domain name", "-C, --config <PATH>",
          "Path to config\n", "-G, --geoipdb <PATH>", "Path to geo ip database (MaxMind)\n",
          "-t, --trace <LEVEL>", "Trace protocol level (1-9)\n", "-p, --usepublicip",
          "Set to use public IP\n", "-c, --conflict", "Change ID for peers with same hostname\n",
          "-g, --usegeorelay", "Search for the nearest relay when request relay connection\n",
          "-h, --help", "-V, --version"}) {
        EXPECT_NE(exit.out.find(line), std::string::npos) << line;
    }
}

// A temporary directory with readable CA files and a configuration file
// that names them.
class OptionsFromTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kalvero-options-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        write("CA.key", "key bytes");
        write("CA.pem", "certificate bytes");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // A configuration file naming the CA files, followed by `extra`.
    std::string config(const std::string& extra = "", const std::string& name = "server.toml",
                       const std::string& ca_key = "CA.key", const std::string& ca_cert = "CA.pem") const {
        write(name, "ca_key = \"" + path(ca_key) + "\"\nca_cert = \"" + path(ca_cert) + "\"\n" +
                        extra);
        return path(name);
    }

    static Result<Options> run(CommandLine command_line, std::map<std::string, std::string> env = {}) {
        return options_from(command_line, fixed_environment(std::move(env)));
    }

    fs::path dir_;
};

TEST_F(OptionsFromTest, CommandLineOverridesTheFileAndFlagsOnlySwitchOn) {
    CommandLine plain;
    plain.config = config("log_level = \"debug\"\nuse_geo_relay = true\ndb_ssl_mode = \"Require\"\n"
                          "this_server = \"file:1\"\ngeoip_db = \"file.dat\"\ntrace = 4\n");
    auto from_file = run(plain);
    ASSERT_TRUE(from_file) << from_file.error().debug_text();
    EXPECT_EQ(from_file->log_level, "debug");
    EXPECT_EQ(from_file->trace, 4);
    EXPECT_TRUE(from_file->use_geo_relay);
    EXPECT_EQ(from_file->conflict, std::nullopt);
    EXPECT_FALSE(from_file->use_public_ip);
    // The file's TLS mode never survives: only POSTGRES_SSL_MODE sets it.
    EXPECT_EQ(from_file->db_ssl_mode, SslMode::Disable);

    CommandLine given = plain;
    given.loglevel = "warn";
    given.server = "cli:2";
    given.geoipdb = "cli.dat";
    given.trace = "9";
    given.conflict = true;
    given.usepublicip = true;
    auto merged = run(given, {{"POSTGRES_SSL_MODE", "verify-ca"}});
    ASSERT_TRUE(merged) << merged.error().debug_text();
    EXPECT_EQ(merged->log_level, "warn");
    EXPECT_EQ(merged->this_server, "cli:2");
    EXPECT_EQ(merged->geoip_db, "cli.dat");
    EXPECT_EQ(merged->trace, 9);
    EXPECT_EQ(merged->conflict, true);
    EXPECT_TRUE(merged->use_public_ip);
    EXPECT_TRUE(merged->use_geo_relay);
    EXPECT_EQ(merged->db_ssl_mode, SslMode::VerifyCa);
}

TEST_F(OptionsFromTest, TraceAndTlsModeValues) {
    struct Case {
        std::optional<std::string> trace;
        std::optional<std::string> ssl_mode;
        std::function<bool(const Options&)> holds;  // empty: must fail
        const char* message;                        // of the failure
    };
    const Case cases[] = {
        {"+9", std::nullopt, [](auto& o) { return o.trace == 9; }, ""},
        {"0", std::nullopt, [](auto& o) { return o.trace == 0; }, ""},
        {"200", std::nullopt, [](auto& o) { return o.trace == 200; }, ""},
        {"256", std::nullopt, nullptr, "number too large to fit in target type"},
        {"nine", std::nullopt, nullptr, "invalid digit found in string"},
        {"+", std::nullopt, nullptr, "invalid digit found in string"},
        {"", std::nullopt, nullptr, "cannot parse integer from empty string"},
        {std::nullopt, "disable", [](auto& o) { return o.db_ssl_mode == SslMode::Disable; }, ""},
        {std::nullopt, "allow", [](auto& o) { return o.db_ssl_mode == SslMode::Allow; }, ""},
        {std::nullopt, "prefer", [](auto& o) { return o.db_ssl_mode == SslMode::Prefer; }, ""},
        {std::nullopt, "require", [](auto& o) { return o.db_ssl_mode == SslMode::Require; }, ""},
        {std::nullopt, "\xff", [](auto& o) { return o.db_ssl_mode == SslMode::Disable; }, ""},
        {std::nullopt, "Require", nullptr,
         "Invalid option variable POSTGRES_SSL_MODE: 'Require'. Valid values: 'disable', "
         "'allow', 'prefer', 'require', 'verify-ca'."},
        {std::nullopt, "verify-full", nullptr,
         "Invalid option variable POSTGRES_SSL_MODE: 'verify-full'. Valid values: 'disable', "
         "'allow', 'prefer', 'require', 'verify-ca'."},
    };
    for (const auto& c : cases) {
        CommandLine command_line;
        command_line.config = config();
        command_line.trace = c.trace;
        std::map<std::string, std::string> env;
        if (c.ssl_mode) env["POSTGRES_SSL_MODE"] = *c.ssl_mode;
        auto options = run(command_line, env);
        const std::string label = c.trace.value_or("-") + " / " + c.ssl_mode.value_or("-");
        if (c.holds) {
            ASSERT_TRUE(options) << label << ": " << options.error().debug_text();
            EXPECT_TRUE(c.holds(*options)) << label;
        } else {
            ASSERT_FALSE(options) << label;
            EXPECT_EQ(options.error().message(), c.message) << label;
        }
    }
}

TEST_F(OptionsFromTest, FileAndCaFailuresCarryTheirContexts) {
    struct Case {
        std::string config;        // the config file's path
        std::string extra_trace;   // trace value given, to check the order of checks
        std::string message;
        std::string cause;         // part of the first cause
    };
    write("not-utf8.toml", "db_host = \"\xff\"\n");
    write("bad.toml", "db_host = \n");
    write("dup.toml", "db_host = \"a\"\ndb_host = \"b\"\n");
    write("dup-entry.toml", "[[server]]\nlisten = \"a:1\"\nlisten = \"b:2\"\n");
    const std::string missing = path("missing.toml");
    const Case cases[] = {
        {missing, "", "Config file read error: " + missing, "(os error 2)"},
        {dir_.string(), "", "Config file read error: " + dir_.string(), "(os error 21)"},
        {path("not-utf8.toml"), "", "Config file read error: " + path("not-utf8.toml"),
         "stream did not contain valid UTF-8"},
        {path("bad.toml"), "", "Config parse error", "line 1"},
        {path("dup.toml"), "", "Config parse error", "duplicate field `db_host` at line 2"},
        {path("dup-entry.toml"), "", "Config parse error", "duplicate field `listen` at line 3"},
        {config("db_port = 70000\n", "port.toml"), "", "Config parse error",
         "invalid value: integer `70000`, expected u16 at line 3"},
        // The CA key is checked before the trace value is read.
        {config("", "no-key.toml", "no.key"), "999", "Open key file",
         "(os error 2)"},
        {config("", "no-cert.toml", "CA.key", "no.pem"), "", "Open certificate file",
         "(os error 2)"},
        // Checked in slave mode too, and whatever the listeners use.
        {config("[master]\nurl = \"wss://m:1\"\n[[server]]\nlisten = \"0.0.0.0:80\"\n",
                "slave.toml", "CA.key", "no.pem"),
         "", "Open certificate file", "(os error 2)"},
        {config("", "dir-key.toml", "."), "", "Open key file",
         "(os error 21)"},
    };
    for (const auto& c : cases) {
        CommandLine command_line;
        command_line.config = c.config;
        if (!c.extra_trace.empty()) command_line.trace = c.extra_trace;
        auto options = run(command_line);
        ASSERT_FALSE(options) << c.message;
        EXPECT_EQ(options.error().message(), c.message);
        ASSERT_FALSE(options.error().causes().empty()) << c.message;
        EXPECT_NE(options.error().causes().front().find(c.cause), std::string::npos)
            << c.message << ": " << options.error().causes().front();
    }
}

TEST_F(OptionsFromTest, ByteOrderMarkIsSkipped) {
    write("bom.toml", "\xEF\xBB\xBF" "ca_key = \"" + path("CA.key") + "\"\nca_cert = \"" +
                          path("CA.pem") + "\"\ndb_name = \"marked\"\n");
    CommandLine command_line;
    command_line.config = path("bom.toml");
    auto options = run(command_line);
    ASSERT_TRUE(options) << options.error().debug_text();
    EXPECT_EQ(options->db_name, "marked");
}

}  // namespace
}  // namespace kalvero_server
