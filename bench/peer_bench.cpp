// The servers and clients of bench/idle_connections.sh (the resident memory
// an idle connection costs the server) and bench/dispatcher_round_trips.sh
// (round trips of a small request through the dispatcher against a bare
// WebSocket echo server).
//
//   peer_bench serve PORT
//       The HTTP front end on 127.0.0.1:PORT wired as kalvero-server wires it
//       (the runtime, start_listeners, one loop per KALVERO_WORKER_THREADS),
//       upgraded "/v1/" connections going to the connection task, with a store
//       that answers every call with an empty success. Runs until killed.
//   peer_bench hold PORT KIND FIRST TOTAL
//       Opens FIRST connections of KIND, prints "ready FIRST", waits for a line
//       on standard input, opens more up to TOTAL, prints "ready TOTAL", and
//       holds them all until standard input ends. KIND:
//         upgraded    a WebSocket upgrade to "/v1/", then nothing
//         registered  the same, then a RegisterPeer, and a Ping whose Pong
//                     tells that the server has taken the message
//         http        one keep-alive GET "/" answered, then nothing (the
//                     reference: nginx holding an idle keep-alive connection)
//   peer_bench echo PORT
//       The reference: a bare Beast WebSocket server on one thread that sends
//       every message back as it came. Runs until killed.
//   peer_bench round-trips PORT ANSWER CONNECTIONS SECONDS
//       CONNECTIONS WebSockets to "/v1/" on two client threads, each sending a
//       RegisterPeer and waiting for its answer, again and again for SECONDS;
//       prints the round trips per second of all of them. ANSWER says what
//       ends a round trip: "message" (a message back: the echo server, or a
//       dispatcher that answers the request) or "pong" (the request is
//       followed by a Ping; the connection task takes the next frame, and so
//       lets the Pong go, only after the request went through the dispatcher).
//
// Connections for `hold` are opened one after the other with blocking calls: the client
// is no part of what is measured, and each connection is complete (upgraded,
// registered, answered) before the next one starts.
#include "fake_database.h"
#include "listeners.h"
#include "runtime.h"

#include "rendezvous.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

int serve(const std::string& port) {
    using namespace kalvero_server;
    prepare_process();
    const std::string listen = "127.0.0.1:" + port;
    auto threads = worker_count(process_environment());
    if (!threads) {
        std::cerr << threads.error() << "\n";
        return 2;
    }
    return run_runtime(*threads, [&listen](Runtime& runtime) -> asio::awaitable<void> {
        auto server = std::make_shared<Server>(Options{}, "bench", std::make_shared<kalvero_test::FakeDatabase>(),
                                               nullptr);
        std::vector<ServerConfig> entries;
        entries.push_back(ServerConfig{listen, std::nullopt, std::nullopt, ""});
        co_await start_listeners(std::move(entries), std::move(server), [&runtime] { return runtime.next_loop(); });
    });
}

// A client frame (FIN set, masked with the key 0, so the payload goes as it
// is) of a payload under 126 bytes.
std::string client_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(4, '\0');
    return frame + payload;
}

// Reads server frames (never masked) until a Pong; what comes before it,
// such as an answer to the registration, is skipped.
void read_until_pong(tcp::socket& socket) {
    for (;;) {
        std::array<std::uint8_t, 2> head{};
        asio::read(socket, asio::buffer(head));
        std::uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            std::array<std::uint8_t, 8> extended{};
            const std::size_t n = length == 126 ? 2 : 8;
            asio::read(socket, asio::buffer(extended.data(), n));
            length = 0;
            for (std::size_t i = 0; i < n; ++i) length = length << 8 | extended[i];
        }
        std::vector<std::uint8_t> payload(length);
        asio::read(socket, asio::buffer(payload));
        if ((head[0] & 0x0f) == 0x0a) return;
        if ((head[0] & 0x0f) == 0x08) throw std::runtime_error("the server closed the connection");
    }
}

std::string register_peer_bytes(std::size_t n) {
    qrt::RendezvousMessage message;
    auto* reg = message.mutable_register_peer();
    reg->set_id("bench" + std::to_string(n));
    reg->set_uuid("00000000-0000-0000-0000-" + std::to_string(100000000000 + n));
    return message.SerializeAsString();
}

struct Held {
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
    std::vector<std::unique_ptr<tcp::socket>> plain;
};

void open_one(asio::io_context& io, const tcp::endpoint& to, const std::string& kind, std::size_t n, Held& held) {
    if (kind == "http") {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect(to);
        asio::write(*socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: bench\r\n\r\n")));
        std::string got;
        std::array<char, 512> chunk{};
        while (got.find("\r\n\r\nOK") == std::string::npos) {
            got.append(chunk.data(), socket->read_some(asio::buffer(chunk)));
        }
        held.plain.push_back(std::move(socket));
        return;
    }
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(to);
    ws->handshake("127.0.0.1", "/v1/");
    if (kind == "registered") {
        auto& socket = ws->next_layer();
        asio::write(socket, asio::buffer(client_frame(0x2, register_peer_bytes(n)) + client_frame(0x9, "")));
        read_until_pong(socket);
    }
    held.sockets.push_back(std::move(ws));
}

int hold(const std::string& port, const std::string& kind, std::size_t first, std::size_t total) {
    if (kind != "upgraded" && kind != "registered" && kind != "http") {
        std::cerr << "unknown kind: " << kind << "\n";
        return 2;
    }
    asio::io_context io;
    const tcp::endpoint to(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoul(port)));
    Held held;
    std::size_t n = 0;
    try {
        for (const std::size_t goal : {first, total}) {
            for (; n < goal; ++n) open_one(io, to, kind, n, held);
            std::cout << "ready " << n << std::endl;
            std::string line;
            if (!std::getline(std::cin, line)) break;
        }
    } catch (const std::exception& e) {
        std::cerr << "connection " << n << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

asio::awaitable<void> echo_session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.binary(true);
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [read_ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (read_ec) co_return;
        auto [write_ec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
        buffer.consume(n);
    }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
    }
}

int echo(const std::string& port) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                             static_cast<unsigned short>(std::stoul(port))));
    asio::co_spawn(io, echo_accept(acceptor), asio::detached);
    io.run();
    return 0;
}

// One client connection's state; everything runs on its thread's loop.
struct Caller {
    explicit Caller(asio::io_context& io) : ws(io), answered_signal(io) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer answered_signal;
    bool answered = false;
    void answer() {
        answered = true;
        answered_signal.cancel();
    }
};

asio::awaitable<void> read_answers(Caller& caller, bool message_answers) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await caller.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.consume(n);
        if (message_answers) caller.answer();
    }
}

asio::awaitable<void> call_repeatedly(Caller& caller, std::string request, bool pong, tcp::endpoint to,
                                      std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point end, std::atomic<std::uint64_t>& done) {
    using asio::as_tuple;
    using asio::use_awaitable;
    auto [connect_ec] = co_await caller.ws.next_layer().async_connect(to, as_tuple(use_awaitable));
    if (connect_ec) throw std::runtime_error("connect: " + connect_ec.message());
    caller.ws.next_layer().set_option(tcp::no_delay(true));
    auto [handshake_ec] = co_await caller.ws.async_handshake("127.0.0.1", "/v1/", as_tuple(use_awaitable));
    if (handshake_ec) throw std::runtime_error("handshake: " + handshake_ec.message());
    caller.ws.binary(true);
    caller.ws.control_callback([&caller, pong](websocket::frame_type kind, boost::beast::string_view) {
        if (pong && kind == websocket::frame_type::pong) caller.answer();
    });
    asio::co_spawn(caller.ws.get_executor(), read_answers(caller, !pong), asio::detached);
    std::uint64_t counted = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        caller.answered = false;
        caller.answered_signal.expires_at(std::chrono::steady_clock::time_point::max());
        auto [write_ec, n] = co_await caller.ws.async_write(asio::buffer(request), as_tuple(use_awaitable));
        if (write_ec) throw std::runtime_error("write: " + write_ec.message());
        if (pong) {
            auto [ping_ec] = co_await caller.ws.async_ping({}, as_tuple(use_awaitable));
            if (ping_ec) throw std::runtime_error("ping: " + ping_ec.message());
        }
        if (!caller.answered) co_await caller.answered_signal.async_wait(as_tuple(use_awaitable));
        if (now >= start) ++counted;
    }
    done += counted;
    boost::system::error_code ignored;
    caller.ws.next_layer().close(ignored);
}

int round_trips(const std::string& port, const std::string& answer, std::size_t connections, double seconds) {
    if (answer != "message" && answer != "pong") {
        std::cerr << "unknown answer: " << answer << "\n";
        return 2;
    }
    const tcp::endpoint to(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoul(port)));
    // A short warm-up (connections made, caches filled) is not counted.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> failed{false};
    constexpr std::size_t client_threads = 2;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < client_threads; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io(1);
            std::vector<std::unique_ptr<Caller>> callers;
            for (std::size_t i = t; i < connections; i += client_threads) {
                callers.push_back(std::make_unique<Caller>(io));
                asio::co_spawn(io, call_repeatedly(*callers.back(), register_peer_bytes(i), answer == "pong", to,
                                                   start, end, done),
                               [&failed](std::exception_ptr e) {
                                   if (!e) return;
                                   try {
                                       std::rethrow_exception(e);
                                   } catch (const std::exception& x) {
                                       std::cerr << x.what() << "\n";
                                   }
                                   failed = true;
                               });
            }
            io.run();
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) return 1;
    std::cout << static_cast<std::uint64_t>(static_cast<double>(done.load()) / seconds) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
    if (args.size() == 5 && args[0] == "hold") return hold(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]));
    if (args.size() == 2 && args[0] == "echo") return echo(args[1]);
    if (args.size() == 5 && args[0] == "round-trips") {
        return round_trips(args[1], args[2], std::stoul(args[3]), std::stod(args[4]));
    }
    std::cerr << "usage: peer_bench serve PORT\n"
                 "       peer_bench echo PORT\n"
                 "       peer_bench hold PORT upgraded|registered|http FIRST TOTAL\n"
                 "       peer_bench round-trips PORT message|pong CONNECTIONS SECONDS\n";
    return 2;
}
