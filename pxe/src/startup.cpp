#include "startup.h"

#include <CLI/CLI.hpp>

#include "dhcp/options.h"

namespace kalvero_pxe {

namespace {

constexpr std::string_view default_tftp_home = "/var/lib/kalvero/pxe";
constexpr std::string_view default_log_dir = "/var/log/kalvero";
constexpr std::string_view root_path_scheme = "tftp://";
constexpr std::size_t max_ipv4_text = 15;  // "255.255.255.255"
constexpr const char* bad_ipv4 = "invalid IPv4 address syntax";

}  // namespace

std::variant<boost::asio::ip::address_v4, std::string> parse_ipv4(std::string_view text) {
    if (text.size() > max_ipv4_text) {
        return std::string(bad_ipv4);
    }
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::size_t part = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return std::string(bad_ipv4);
        }
        bytes[part++] = static_cast<unsigned char>(value);
        if (part == bytes.size()) {
            break;
        }
        if (at >= text.size() || text[at] != '.') {
            return std::string(bad_ipv4);
        }
        ++at;
    }
    if (at != text.size()) {
        return std::string(bad_ipv4);
    }
    return boost::asio::ip::address_v4(bytes);
}

std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv) {
    CLI::App app("Kalvero PXE server", "proxy");
    app.set_version_flag("-V,--version", "1.0.0");
    // An error comes with the usage text, so the user sees what is expected.
    app.failure_message(CLI::FailureMessage::help);
    CommandLine result;
    std::string tftp_ip, tftp_home, root_path, log_dir;
    app.add_option("-S,--server_ip", result.server_ip, "Server IP address")
        ->envname("SERVER_IP")
        ->required();
    auto* tftp_ip_option =
        app.add_option("-T,--tftp_ip", tftp_ip, "TFTP IP address")->envname("TFTP_IP");
    auto* tftp_home_option =
        app.add_option("-H,--tftp_home", tftp_home, "TFTP home dir")->envname("TFTP_HOME");
    auto* root_path_option =
        app.add_option("-R,--root_path", root_path, "TFTP root path")->envname("ROOT_PATH");
    auto* log_dir_option =
        app.add_option("-L,--log_dir", log_dir, "Logs directory")->envname("LOG_DIR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    auto given = [](CLI::Option* option, std::string& value) -> std::optional<std::string> {
        if (option->count() == 0) {
            return std::nullopt;
        }
        return value;
    };
    result.tftp_ip = given(tftp_ip_option, tftp_ip);
    result.tftp_home = given(tftp_home_option, tftp_home);
    result.root_path = given(root_path_option, root_path);
    result.log_dir = given(log_dir_option, log_dir);
    return result;
}

std::variant<StartupSettings, StartupFailure> settle(const CommandLine& command_line) {
    StartupSettings settings;
    auto server = parse_ipv4(command_line.server_ip);
    if (const auto* error = std::get_if<std::string>(&server)) {
        return StartupFailure{"Wrong Server IP address", *error};
    }
    settings.server_addr = std::get<boost::asio::ip::address_v4>(server);
    auto tftp = parse_ipv4(command_line.tftp_ip.value_or(settings.server_addr.to_string()));
    if (const auto* error = std::get_if<std::string>(&tftp)) {
        return StartupFailure{"Wrong TFTP IP address", *error};
    }
    settings.tftp_addr = std::get<boost::asio::ip::address_v4>(tftp);
    settings.tftp_home = command_line.tftp_home.value_or(std::string(default_tftp_home));
    settings.log_dir = command_line.log_dir.value_or(std::string(default_log_dir));
    // The boot server is named by this host's address, not the TFTP host's.
    settings.root_path = command_line.root_path.value_or(std::string(root_path_scheme) +
                                                         settings.server_addr.to_string());
    // Every answer carries the root path in one option, whose length is one
    // byte; a longer path could never be sent.
    if (settings.root_path.size() > dhcp::max_option_data_bytes) {
        return StartupFailure{"Wrong TFTP root path",
                              "it is " + std::to_string(settings.root_path.size()) +
                                  " bytes long, a DHCP option holds at most " +
                                  std::to_string(dhcp::max_option_data_bytes)};
    }
    return settings;
}

}  // namespace kalvero_pxe
