// kalvero_pxe: answers PXE clients as a proxy-DHCP responder on ports 67 and
// 4011 and serves the boot files over TFTP.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "dhcp_server.h"
#include "fatal.h"
#include "logging.h"
#include "platform/system.h"
#include "startup.h"
#include "tftp_start.h"

namespace {

using namespace kalvero_pxe;

std::string executable_base_name(const char* argv0) {
    std::string stem = argv0 == nullptr ? "" : std::filesystem::path(argv0).stem().string();
    return stem.empty() ? "kalvero_pxe" : stem;
}

void start_dhcp_thread(std::uint16_t port, const StartupSettings& settings) {
    dhcp::DhcpContext context;
    context.port = port;
    context.server_addr = settings.server_addr;
    context.tftp_addr = settings.tftp_addr;
    context.root_path = settings.root_path;
    try {
        std::thread(run_dhcp_server, std::move(context)).detach();
    } catch (const std::system_error& error) {
        fatal_stop("failed to spawn thread", error.what());
    }
}

int start_pxe(int argc, char** argv) {
    platform::init_console();
    auto parsed = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    auto settled = settle(std::get<CommandLine>(parsed));
    if (const auto* failure = std::get_if<StartupFailure>(&settled)) {
        fatal_stop(failure->message, failure->detail);
    }
    const auto& settings = std::get<StartupSettings>(settled);

    // Without a usable log directory the program still serves, silently.
    logging::start_logging(logging::LogSettings{
        std::filesystem::path(std::u8string(settings.log_dir.begin(), settings.log_dir.end())),
        executable_base_name(argc > 0 ? argv[0] : nullptr), logging::log_filter_from_env()});

    start_dhcp_thread(dhcp::dhcp_server_port, settings);
    start_dhcp_thread(dhcp::pxe_boot_server_port, settings);

    if (settings.tftp_addr != settings.server_addr) {
        // Another host serves the boot files; the responders keep running.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    PXE_LOG_INFO("kalvero_pxe", "Start TFTP server");
    run_tftp_server(settings.tftp_home);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return start_pxe(argc, argv); }
