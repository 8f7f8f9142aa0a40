// A TFTP service on 127.0.0.1 with a port the system picks, for tests that
// drive it from outside with real clients and raw datagrams. It serves the
// files below --root, read-only unless --writable, logs at every level to
// --log-dir and writes its port to --port-file once it listens.
//
//   tftp_test_server --root DIR --log-dir DIR --port-file FILE
//                    [--writable] [--timeout-ms N] [--retries N] [--log-level L]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "logging.h"
#include "tftp/server/builder.h"
#include "tftp/server/handlers/dir.h"
#include "tftp/server/transfer_threads.h"

namespace {

namespace asio = boost::asio;
using namespace kalvero_pxe;

struct Args {
    std::filesystem::path root, log_dir, port_file;
    bool writable = false;
    std::chrono::milliseconds timeout{3000};
    std::uint32_t retries = 100;
    std::string log_level = "trace";
};

bool parse(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--writable") {
            args.writable = true;
        } else if (arg == "--root" && has_value) {
            args.root = argv[++i];
        } else if (arg == "--log-dir" && has_value) {
            args.log_dir = argv[++i];
        } else if (arg == "--port-file" && has_value) {
            args.port_file = argv[++i];
        } else if (arg == "--timeout-ms" && has_value) {
            args.timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
        } else if (arg == "--log-level" && has_value) {
            args.log_level = argv[++i];
        } else if (arg == "--retries" && has_value) {
            args.retries = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else {
            return false;
        }
    }
    return !args.root.empty() && !args.log_dir.empty() && !args.port_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        std::cerr << "usage: tftp_test_server --root DIR --log-dir DIR --port-file FILE [--writable] "
                     "[--timeout-ms N] [--retries N] [--log-level L]\n";
        return 2;
    }
    auto filter = logging::parse_log_filter(args.log_level);
    if (!filter) {
        std::cerr << "bad log level: " << args.log_level << "\n";
        return 2;
    }
    if (auto failed = logging::start_logging({args.log_dir, "tftp_test_server", *filter})) {
        std::cerr << "logging: " << *failed << "\n";
        return 1;
    }

    asio::io_context io(1);
    // Transfers on threads of their own, as in the program.
    tftp::TransferThreads transfers(tftp::TransferThreads::default_count());
    asio::thread_pool files(2);
    using Mode = tftp::DirectoryHandler::Mode;
    auto handler = tftp::DirectoryHandler::create(args.root, args.writable ? Mode::ReadWrite : Mode::ReadOnly, files);
    if (!handler) {
        std::cerr << "Can't set TFTP home: " << handler.error().debug() << "\n";
        return 1;
    }
    auto service = tftp::TftpServiceBuilder(*handler)
                       .bind({asio::ip::make_address("127.0.0.1"), 0})
                       .timeout(args.timeout)
                       .max_send_retries(args.retries)
                       .transfer_executors(transfers.executors())
                       .build(io.get_executor());
    if (!service) {
        std::cerr << "Can't create TFTP server: " << service.error().debug() << "\n";
        return 1;
    }
    {
        // Written whole under another name first, so a reader never sees half.
        const auto partial = args.port_file.string() + ".partial";
        std::ofstream(partial) << service->local_endpoint().port() << "\n";
        std::filesystem::rename(partial, args.port_file);
    }
    int status = 0;
    asio::co_spawn(service->executor(), service->serve(), [&](std::exception_ptr error, tftp::ServerError result) {
        if (error) {
            std::cerr << "serve threw\n";
        } else {
            std::cerr << "Can't start TFTP server: " << result.debug() << "\n";
        }
        status = 1;
        io.stop();
    });
    io.run();
    // Nothing runs any more when the objects go, newest first.
    transfers.stop();
    files.join();
    logging::flush_logs();
    return status;
}
