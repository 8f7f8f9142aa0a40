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
#include "store/master_store.h"
#include "store/redis_client.h"
#include "store/redis_config.h"
#include "store/redis_subscriber.h"
#include "rendezvous/pubsub.h"
#include "rendezvous/server.h"
#include "base/spawn.h"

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
    std::shared_ptr<RedisSubscriber> subscriber;  // master mode only
    std::shared_ptr<RedisClient> redis;           // master mode only
    if (options.master) {
        start_log()->info("Start in slave mode");
        auto slave = MasterServerDatabase::start(options, runtime.next_loop());
        if (!slave) fatal_stop("Can't connect to master server", slave.error());
        database = std::move(*slave);
    } else {
        start_log()->info("Start in master mode with cached database");
        auto redis_config = parse_redis_url(options.redis_server);
        if (!redis_config) fatal_stop("Can't connect to redis", redis_config.error());
        // The subscription connection first: a Redis that cannot be reached
        // is reported by it before anything else is built.
        subscriber = RedisSubscriber::create(runtime.next_loop(), *redis_config);
        if (auto connected = co_await subscriber->connect(); !connected) {
            fatal_stop("Get Redis pubsub", connected.error());
        }
        redis = RedisClient::create(runtime.next_loop(), *redis_config);
        if (auto connected = co_await redis->connect(); !connected) {
            fatal_stop("Create Redis connection manager", connected.error());
        }
        auto cached = co_await open_master_store(options, redis, runtime.next_loop(), runtime.next_loop());
        if (!cached) fatal_stop("Can't connect to database", cached.error());
        database = std::move(*cached);
    }

    if (!options.keep_statuses) {
        if (auto reset = co_await database->reset_statuses(); !reset) {
            start_log()->error("Can't reset statuses: {}", reset.error().text_with_causes());
        }
    }

    if (listeners.empty()) listeners.push_back(ServerConfig{default_unix_listener, std::nullopt, std::nullopt, ""});

    auto server = Server::create(std::move(options), std::move(database), redis);

    // Without Redis (a slave) the subscriber ends at once.
    spawn(runtime.next_loop(), run_pubsub(std::move(subscriber), server));
    start_relay_watchdog(server, runtime.next_loop());

    co_await start_listeners(std::move(listeners), std::move(server), [&runtime] { return runtime.next_loop(); });
}

}  // namespace kalvero_server
