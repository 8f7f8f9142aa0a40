// The command line of kalvero_pxe and the values settled from it.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kalvero_pxe {

// What the command line, the environment and the defaults give, as text.
struct CommandLine {
    std::string server_ip;
    std::optional<std::string> tftp_ip;
    std::optional<std::string> tftp_home;
    std::optional<std::string> root_path;
    std::optional<std::string> log_dir;
};

struct StartupSettings {
    boost::asio::ip::address_v4 server_addr;
    boost::asio::ip::address_v4 tftp_addr;
    std::string tftp_home;
    std::string root_path;
    std::string log_dir;
};

// A reason to stop at start-up: "<message>: <detail>".
struct StartupFailure {
    std::string message;
    std::string detail;
};

// Parses the command line, each option falling back to its environment
// variable. Gives the exit status when the parser has already answered
// (help, version, or an error printed with the usage text).
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv);

// Checks and completes the values: both addresses must be dotted IPv4
// addresses, and the root path must fit one DHCP option.
std::variant<StartupSettings, StartupFailure> settle(const CommandLine& command_line);

// Four decimal parts, nothing else; gives why not otherwise.
std::variant<boost::asio::ip::address_v4, std::string> parse_ipv4(std::string_view text);

}  // namespace kalvero_pxe
