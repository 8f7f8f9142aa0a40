// Serves the HTTP front end on 127.0.0.1:PORT with THREADS worker threads until
// killed; driven by bench/http_vs_nginx.sh.
#include "http/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: http_server_bench PORT [THREADS]\n";
        return 2;
    }
    namespace asio = boost::asio;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    asio::io_context io(threads);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
    kalvero_server::ListenerContext ctx;
    asio::co_spawn(io, kalvero_server::serve_tcp(std::move(acceptor), ctx, nullptr), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
}
