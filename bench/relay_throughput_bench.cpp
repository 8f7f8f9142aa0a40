// Relayed throughput, MiB/s: bytes that a controlled peer sends through this
// server's relay to a controlling peer, against socat forwarding the same
// WebSocket bytes over loopback in the same run.
//
//   relay_throughput_bench [--socat=PATH] [--reps=N] [--mib=N] [--chunk-kib=N] [--threads=N]
//
// Ours: the real listener and connection task on `threads` event loops; per
// stream, a sending and a receiving WebSocket client attach to one relay and
// the sender pushes MiB of binary messages of chunk-kib each to the other.
// Reference: per stream, the same sending client writes the same messages
// through `socat TCP-LISTEN:...,fork TCP:<sink>` to a WebSocket sink in this
// program that reads them. Both end with a WebSocket writer and a WebSocket
// reader; in the middle sit the relay (read, hand over, write) or socat
// (copy bytes). Each repetition runs 1 and 100 streams, both servers, the
// order alternating; medians and the median ratio ours / socat are printed.
#include "../server/tests/fake_database.h"

#include "http/http_server.h"
#include "rendezvous/connection_task.h"
#include "rendezvous/server.h"

#include "log_target.h"
#include "rendezvous.pb.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

struct Settings {
    std::string socat = "/usr/bin/socat";
    int reps = 5;
    std::size_t mib = 256;  // per run, spread over the streams
    std::size_t chunk = 64 * 1024;
    int threads = 4;
};

// `real_ip`: the peer address the relay is to see (loopback is a trusted proxy).
asio::awaitable<Ws> open_ws(unsigned short port, std::string real_ip = {}) {
    Ws ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    if (!real_ip.empty()) {
        ws.set_option(websocket::stream_base::decorator(
            [real_ip](websocket::request_type& req) { req.set("x-real-ip", real_ip); }));
    }
    co_await ws.async_handshake("127.0.0.1", "/v1/", asio::use_awaitable);
    ws.binary(true);
    ws.read_message_max(64 * 1024 * 1024);
    co_return ws;
}

asio::awaitable<void> send_all(Ws& ws, std::size_t bytes, std::size_t chunk) {
    std::string data(chunk, 'r');
    for (std::size_t sent = 0; sent < bytes; sent += chunk) {
        co_await ws.async_write(asio::buffer(data.data(), std::min(chunk, bytes - sent)), asio::use_awaitable);
    }
}

asio::awaitable<void> read_all(Ws& ws, std::size_t bytes) {
    boost::beast::flat_buffer buffer;
    for (std::size_t got = 0; got < bytes;) {
        got += co_await ws.async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
    }
}

std::string relay_request(const std::string& uuid, bool client_side) {
    qrt::RendezvousMessage m;
    m.mutable_request_relay()->set_uuid(uuid);
    if (client_side) m.mutable_request_relay()->set_server_id("controlled");
    return m.SerializeAsString();
}

// One relayed stream: the controlling side attaches first, so nothing waits
// in a stash, and the timed bytes go straight through.
asio::awaitable<void> relay_stream(unsigned short port, int n, std::size_t bytes, std::size_t chunk) {
    const std::string uuid = "bench-" + std::to_string(n);
    const std::string ip = "10." + std::to_string(n / 62500 % 250) + "." + std::to_string(n / 250 % 250) + "." +
                           std::to_string(n % 250);
    Ws client = co_await open_ws(port, ip + ":1");
    Ws server = co_await open_ws(port, ip + ":2");
    auto client_req = relay_request(uuid, true);
    co_await client.async_write(asio::buffer(client_req), asio::use_awaitable);
    // The relay request of the controlled side is answered by nothing; give
    // the controlling side's attachment a moment by a round of its own.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    auto server_req = relay_request(uuid, false);
    co_await server.async_write(asio::buffer(server_req), asio::use_awaitable);
    co_await pause.async_wait(asio::use_awaitable);
    using namespace asio::experimental::awaitable_operators;
    co_await (send_all(server, bytes, chunk) && read_all(client, bytes));
}

// socat's far end: reads every message of each connection it accepts.
asio::awaitable<void> sink_connection(tcp::socket socket) {
    Ws ws(std::move(socket));
    ws.read_message_max(64 * 1024 * 1024);
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> sink(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), sink_connection(std::move(socket)), asio::detached);
    }
}

// Through socat the sender cannot know when the far end has read: it closes
// and the time runs until the sink has read everything. The sink reads
// until the close, so the sender waits for the closing handshake.
asio::awaitable<void> socat_stream(unsigned short port, std::size_t bytes, std::size_t chunk) {
    Ws ws = co_await open_ws(port);
    co_await send_all(ws, bytes, chunk);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));  // the sink's close
}

double timed_run(asio::io_context& clients, int streams, const std::function<asio::awaitable<void>(int)>& one) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> done;
    for (int i = 0; i < streams; ++i) done.push_back(asio::co_spawn(clients, one(i), asio::use_future));
    for (auto& d : done) {
        try {
            d.get();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a stream failed: %s\n", e.what());
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<std::string> flag(const char* arg, const char* name) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0 && arg[n] == '=') return std::string(arg + n + 1);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (auto v = flag(argv[i], "--socat")) s.socat = *v;
        else if (auto v = flag(argv[i], "--reps")) s.reps = std::stoi(*v);
        else if (auto v = flag(argv[i], "--mib")) s.mib = std::stoul(*v);
        else if (auto v = flag(argv[i], "--chunk-kib")) s.chunk = std::stoul(*v) * 1024;
        else if (auto v = flag(argv[i], "--threads")) s.threads = std::stoi(*v);
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The server's DEBUG lines would cost more than the relaying.
    qrt_common::set_logger_factory([](const std::string& target) {
        auto l = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::null_sink_mt>());
        l->set_level(spdlog::level::off);
        return l;
    });

    // Ours: the listener and connection tasks on their own loops.
    asio::io_context server_io;
    auto work = asio::make_work_guard(server_io);
    auto server = std::make_shared<kalvero_server::Server>(kalvero_server::Options{}, "bench",
                                                           std::make_shared<kalvero_test::FakeDatabase>(), nullptr);
    kalvero_server::ListenerContext ctx;
    ctx.on_upgrade = [server](kalvero_server::UpgradedConnection conn) {
        auto ex = conn.stream.get_executor();
        asio::co_spawn(ex, kalvero_server::run_peer_connection(std::move(conn), server), asio::detached);
    };
    tcp::acceptor listener(server_io, {asio::ip::address_v4::loopback(), 0});
    const unsigned short relay_port = listener.local_endpoint().port();
    asio::co_spawn(server_io, kalvero_server::serve_tcp(std::move(listener), ctx, nullptr), asio::detached);

    // The reference: socat in front of a sink on loops of the same number.
    asio::io_context sink_io;
    auto sink_work = asio::make_work_guard(sink_io);
    tcp::acceptor sink_acceptor(sink_io, {asio::ip::address_v4::loopback(), 0});
    const unsigned short sink_port = sink_acceptor.local_endpoint().port();
    asio::co_spawn(sink_io, sink(sink_acceptor), asio::detached);
    const unsigned short socat_port = free_port();
    const std::string listen_arg = "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=1024";
    const std::string connect_arg = "TCP:127.0.0.1:" + std::to_string(sink_port) + ",nodelay";
    std::vector<char*> socat_argv = {s.socat.data(), const_cast<char*>("-b65536"), const_cast<char*>(listen_arg.c_str()),
                                     const_cast<char*>(connect_arg.c_str()), nullptr};
    // socat and the children it forks per connection form a group of their
    // own, ended together; none keeps this program's output open.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t socat_pid = 0;
    if (posix_spawn(&socat_pid, s.socat.c_str(), &files, &attr, socat_argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", s.socat.c_str());
        return 2;
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < s.threads; ++i) {
        threads.emplace_back([&] { server_io.run(); });
        threads.emplace_back([&] { sink_io.run(); });
    }
    asio::io_context clients;
    auto client_work = asio::make_work_guard(clients);
    std::vector<std::thread> client_threads;
    for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { clients.run(); });

    // socat needs a moment to listen.
    for (int tries = 0; tries < 200; ++tries) {
        asio::io_context probe;
        tcp::socket sock(probe);
        boost::system::error_code ec;
        sock.connect({asio::ip::address_v4::loopback(), socat_port}, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::size_t total = s.mib * 1024 * 1024;
    int relay_n = 0;
    std::printf("relay throughput: %zu MiB per run in %zu KiB messages, %d server threads\n", s.mib, s.chunk / 1024,
                s.threads);
    for (int streams : {1, 100}) {
        const std::size_t per_stream = total / static_cast<std::size_t>(streams);
        std::vector<double> ours, theirs, ratios;
        for (int rep = 0; rep < s.reps; ++rep) {
            auto run_ours = [&] {
                const int base = relay_n;
                relay_n += streams;
                const double sec = timed_run(clients, streams, [&, base](int i) {
                    return relay_stream(relay_port, base + i, per_stream, s.chunk);
                });
                return static_cast<double>(per_stream * streams) / (1024.0 * 1024.0) / sec;
            };
            auto run_socat = [&] {
                const double sec = timed_run(clients, streams, [&](int) {
                    return socat_stream(socat_port, per_stream, s.chunk);
                });
                return static_cast<double>(per_stream * streams) / (1024.0 * 1024.0) / sec;
            };
            double a = 0, b = 0;
            if (rep % 2 == 0) {
                a = run_ours();
                b = run_socat();
            } else {
                b = run_socat();
                a = run_ours();
            }
            ours.push_back(a);
            theirs.push_back(b);
            ratios.push_back(a / b);
            std::printf("  %3d stream(s) rep %d: relay %8.1f MiB/s, socat %8.1f MiB/s, ratio %.3f\n", streams, rep + 1,
                        a, b, a / b);
            std::fflush(stdout);
        }
        std::printf("%3d stream(s): median relay %.1f MiB/s, median socat %.1f MiB/s, median ratio relay/socat %.3f\n",
                    streams, median(ours), median(theirs), median(ratios));
    }

    kill(-socat_pid, SIGTERM);
    waitpid(socat_pid, nullptr, 0);
    client_work.reset();
    clients.stop();
    for (auto& t : client_threads) t.join();
    work.reset();
    sink_work.reset();
    server_io.stop();
    sink_io.stop();
    for (auto& t : threads) t.join();
    std::fflush(stdout);
    std::_Exit(0);  // connections still open belong to loops that no longer run
}
