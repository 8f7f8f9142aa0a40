#include "start_server.h"

#include "options/command_line.h"
#include "city_database.h"
#include "base/deadlock_watchdog.h"
#include "rendezvous/relay_watchdog.h"
#include "base/fatal.h"
#include "listeners.h"
#include "base/logging.h"
#include "base/panic.h"
#include "store/master_server_database.h"
#include "rendezvous/server.h"

#include <spdlog/logger.h>

#include <cstdio>
#include <optional>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> start_log() { return logger("kalvero_server"); }

}  // namespace

boost::asio::awaitable<void> start_server(std::vector<std::string> args, Runtime& runtime) {
    auto options = parse_options(args);
    if (!options) fatal_stop("Can't parse options", options.error());
    co_await run_server(std::move(*options), runtime);
}

boost::asio::awaitable<void> run_server(Options options, Runtime& runtime) {

    if (auto loaded = geolocate::load_database(options.geoip_db); !loaded) {
        Error error(loaded.error().message);
        if (!loaded.error().cause.empty()) error = Error(loaded.error().cause).context(loaded.error().message);
        fatal_stop("Can't load GeoIP database", error);
    }

    std::optional<LogGuard> log_guard;
    if (auto tracing = init_tracing(options.log_level)) {
        log_guard.emplace(std::move(*tracing));
        // From here on a failure that reaches std::terminate is logged before the process ends.
        install_panic_hook();
    } else if (tracing.error().kind == TracingError::Kind::invalid_level) {
        fatal_stop("Can't initialize tracing", Error(tracing.error().message));
    } else {
        // The server can work without a log; it says so once and goes on.
        const std::string line = "Can't initialize tracing: " + tracing.error().message + "\n";
        if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) throw ProcessExit{exit_status_fatal};
        std::fflush(stderr);
    }

    start_log()->info("Server started with: {}", options.fmt_debug());
    if (options.trace != 0) start_log()->debug("Protocol trace level {}", static_cast<unsigned>(options.trace));

    start_deadlock_watchdog();

    std::vector<ServerConfig> listeners = options.server;

    std::shared_ptr<Database> database;
    if (options.master) {
        start_log()->info("Start in slave mode");
        auto slave = MasterServerDatabase::start(options, runtime.next_loop());
        if (!slave) fatal_stop("Can't connect to master server", slave.error());
        database = std::move(*slave);
    } else {
        start_log()->info("Start in master mode with cached database");
        // The cached PostgreSQL store behind Redis is not part of this build.
        fatal_stop("Can't start in master mode",
                   Error("master mode is not available yet; set `master` to run this instance as a slave"));
    }

    if (!options.keep_statuses) {
        if (auto reset = co_await database->reset_statuses(); !reset) {
            start_log()->error("Can't reset statuses: {}", reset.error().text_with_causes());
        }
    }

    if (listeners.empty()) listeners.push_back(ServerConfig{default_unix_listener, std::nullopt, std::nullopt, ""});

    auto server = Server::create(std::move(options), std::move(database), nullptr);

    // The Redis subscriber has nothing to do without Redis (a slave).
    start_relay_watchdog(server, runtime.next_loop());

    co_await start_listeners(std::move(listeners), std::move(server), [&runtime] { return runtime.next_loop(); });
}

}  // namespace kalvero_server
