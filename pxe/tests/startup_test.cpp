/*
 * Checks the way from arguments and environment to the settings the server starts with.
 * parse_command_line yields a CommandLine of optional texts, and settle turns that into
 * StartupSettings or a StartupFailure, with parse_ipv4 covered by itself. The results are
 * variants, so the tests check or take out the expected alternative. The last test works on
 * environment variables of the process, and the order of its three parts matters.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kalvero_pxe {
namespace {

TEST(Startup, Ipv4TextsAreFourDecimalPartsAndNothingElse) {
    // Leading zeros are allowed and the parts are still decimal: "010" is 10, not octal 8.
    for (const char* good : {"10.1.1.1", "0.0.0.0", "255.255.255.255", "010.001.002.003"}) {
        EXPECT_TRUE(std::holds_alternative<boost::asio::ip::address_v4>(parse_ipv4(good))) << good;
    }
    EXPECT_EQ(std::get<boost::asio::ip::address_v4>(parse_ipv4("010.001.002.003")).to_string(),
              "10.1.2.3");
    // A part has one to three digits, so "0004" is refused although its value would fit. Spaces or
    // a newline at the ends are not trimmed.
    for (const char* bad : {"10.1.1.1:67", "pxe.example", "10.1.1", "10.1.1.1.1", "256.1.1.1",
                            "10.1.1.-1", "10..1.1", " 10.1.1.1", "10.1.1.1 ", "", "1.2.3.0004",
                            "0000000010.1.1.1", "::1", "10.1.1.1\n"}) {
        auto parsed = parse_ipv4(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << bad;
        EXPECT_EQ(std::get<std::string>(parsed), "invalid IPv4 address syntax");
    }
}

TEST(Startup, DefaultsFollowTheServerAddress) {
    // The five fields are server address, TFTP address, TFTP home, root path and log directory, in
    // that order.
    auto settled = settle(CommandLine{"10.1.1.1", {}, {}, {}, {}});
    ASSERT_TRUE(std::holds_alternative<StartupSettings>(settled));
    const auto& s = std::get<StartupSettings>(settled);
    EXPECT_EQ(s.server_addr.to_string(), "10.1.1.1");
    EXPECT_EQ(s.tftp_addr, s.server_addr);
    EXPECT_EQ(s.tftp_home, "/var/lib/kalvero/pxe");
    EXPECT_EQ(s.root_path, "tftp://10.1.1.1");
    EXPECT_EQ(s.log_dir, "/var/log/kalvero");

    // The root path names this host even when another one serves the files.
    auto other = std::get<StartupSettings>(settle(CommandLine{"10.1.1.1", "10.1.1.2", "C:\\tftp",
                                                              {}, "logs"}));
    EXPECT_EQ(other.tftp_addr.to_string(), "10.1.1.2");
    EXPECT_EQ(other.root_path, "tftp://10.1.1.1");
    EXPECT_EQ(other.tftp_home, "C:\\tftp");
    EXPECT_EQ(other.log_dir, "logs");
}

TEST(Startup, BadValuesAreRefusedWithTheirMessage) {
    struct Case {
        CommandLine command_line;
        const char* message;
    };
    // Server and TFTP address are parsed by the same rules, but each has its own message. The root
    // path may have 255 characters, as the check after the loop shows; 256 is one too many.
    const Case cases[] = {
        {{"10.1.1.1:67", {}, {}, {}, {}}, "Wrong Server IP address"},
        {{"pxe-host", {}, {}, {}, {}}, "Wrong Server IP address"},
        {{"10.1.1.1", "tftp-host", {}, {}, {}}, "Wrong TFTP IP address"},
        {{"10.1.1.1", {}, {}, std::string(256, 'r'), {}}, "Wrong TFTP root path"},
    };
    for (const auto& c : cases) {
        auto settled = settle(c.command_line);
        ASSERT_TRUE(std::holds_alternative<StartupFailure>(settled)) << c.message;
        EXPECT_EQ(std::get<StartupFailure>(settled).message, c.message);
        // Only the presence of a detail is checked, so its wording can change freely.
        EXPECT_FALSE(std::get<StartupFailure>(settled).detail.empty());
    }
    EXPECT_TRUE(std::holds_alternative<StartupSettings>(
        settle(CommandLine{"10.1.1.1", {}, {}, std::string(255, 'r'), {}})));
}

TEST(Startup, TheCommandLineWinsOverTheEnvironment) {
    ::setenv("SERVER_IP", "10.9.9.9", 1);
    ::setenv("TFTP_IP", "10.9.9.8", 1);
    ::setenv("TFTP_HOME", "/env/home", 1);
    ::setenv("ROOT_PATH", "tftp://env", 1);
    ::setenv("LOG_DIR", "/env/logs", 1);
    const char* only_env[] = {"kalvero_pxe"};
    // Without any arguments the environment alone is enough, the server address included.
    auto from_env = std::get<CommandLine>(parse_command_line(1, only_env));
    EXPECT_EQ(from_env.server_ip, "10.9.9.9");
    EXPECT_EQ(from_env.tftp_ip, "10.9.9.8");
    EXPECT_EQ(from_env.tftp_home, "/env/home");
    EXPECT_EQ(from_env.root_path, "tftp://env");
    EXPECT_EQ(from_env.log_dir, "/env/logs");

    // The five variables are still set here, so each value below shows an argument winning over
    // its variable. Short and long option names are mixed; the count of 11 is the program name
    // plus five pairs.
    const char* both[] = {"kalvero_pxe", "-S", "10.1.1.1", "--tftp_ip", "10.1.1.2", "-H", "/h",
                          "-R", "tftp://r", "--log_dir", "/l"};
    auto from_args = std::get<CommandLine>(parse_command_line(11, both));
    EXPECT_EQ(from_args.server_ip, "10.1.1.1");
    EXPECT_EQ(from_args.tftp_ip, "10.1.1.2");
    EXPECT_EQ(from_args.tftp_home, "/h");
    EXPECT_EQ(from_args.root_path, "tftp://r");
    EXPECT_EQ(from_args.log_dir, "/l");

    // Has to come before the last parse, which needs an environment without these names; it also
    // keeps the values from later tests in the process.
    for (const char* name : {"SERVER_IP", "TFTP_IP", "TFTP_HOME", "ROOT_PATH", "LOG_DIR"}) {
        ::unsetenv(name);
    }
    const char* minimal[] = {"kalvero_pxe", "--server_ip", "10.1.1.1"};
    auto bare = std::get<CommandLine>(parse_command_line(3, minimal));
    // Values that were not given stay empty at this stage. The defaults come in later, through
    // settle.
    EXPECT_FALSE(bare.tftp_ip || bare.tftp_home || bare.root_path || bare.log_dir);
}

}  // namespace
}  // namespace kalvero_pxe
