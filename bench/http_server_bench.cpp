// Serves the HTTP front end on 127.0.0.1:PORT with KALVERO_WORKER_THREADS loops until
// killed; driven by bench/http_vs_nginx.sh. It is wired as kalvero-server
// wires it (the runtime, start_listeners, one loop per worker), without the
// start-up steps that need a configuration, a city database or a master.
#include "listeners.h"
#include "runtime.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: http_server_bench PORT  (worker loops: KALVERO_WORKER_THREADS, as the server)\n";
        return 2;
    }
    using namespace kalvero_server;
    prepare_process();
    const std::string listen = std::string("127.0.0.1:") + argv[1];
    auto threads = worker_count(process_environment());
    if (!threads) {
        std::cerr << threads.error() << "\n";
        return 2;
    }
    return run_runtime(*threads, [&listen](Runtime& runtime) -> boost::asio::awaitable<void> {
        auto server = std::make_shared<Server>(Options{}, "bench", nullptr, nullptr);
        std::vector<ServerConfig> entries;
        entries.push_back(ServerConfig{listen, std::nullopt, std::nullopt, ""});
        co_await start_listeners(std::move(entries), std::move(server), [&runtime] { return runtime.next_loop(); });
    });
}
