// Punch-hole brokering round trips per second against a bare Beast
// WebSocket echo, in the same run.
//
//   punch_broker_bench [PAIRS] [SECONDS] [REPETITIONS] [SERVER_THREADS]
//
// Ours: PAIRS requester/target pairs connected to the real listener and
// connection task over an in-memory store. One round trip: the requester
// sends a punch_hole_request, the target reads the forwarded punch_hole,
// answers with punch_hole_sent, and the requester reads its
// punch_hole_response. Reference: the same PAIRS pairs against an echo
// server (one coroutine per connection, read then write back): the requester
// sends the bytes of the same request and reads them back, then the target
// does the same with the bytes of the same answer. Both move four messages of
// the same sizes per round trip over four WebSocket hops; ours adds the
// decoding, the store calls, the registry and the hand-over between two
// connections' tasks.
//
// Repetitions alternate which server goes first. Prints each repetition,
// the medians and the median of the per-repetition ratios ours / echo.
#include "brokering_database.h"

#include "base/socket_addr.h"
#include "http/http_server.h"
#include "rendezvous/connection_task.h"
#include "rendezvous/server.h"

#include "rendezvous.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kalvero_server::SocketAddr;

namespace {

using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class Loops {
public:
    explicit Loops(int n) {
        for (int i = 0; i < n; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*loops_.back()));
        }
        for (auto& loop : loops_) threads_.emplace_back([&context = *loop] { context.run(); });
    }
    ~Loops() {
        for (auto& loop : loops_) loop->stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

std::string addr_text(int pair, bool target) {
    return (target ? "10.2." : "10.1.") + std::to_string(pair / 200) + "." + std::to_string(pair % 200 + 1) +
           ":4000";
}

asio::awaitable<std::unique_ptr<Ws>> open(unsigned short port, std::string real_ip) {
    auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    ws->set_option(websocket::stream_base::decorator(
        [ip = std::move(real_ip)](websocket::request_type& req) { req.set("x-real-ip", ip); }));
    co_await ws->async_handshake("127.0.0.1", "/v1/", asio::use_awaitable);
    ws->binary(true);
    co_return ws;
}

struct Pair {
    std::unique_ptr<Ws> requester;
    std::unique_ptr<Ws> target;
    std::string request;  // encoded
    std::string answer;   // encoded
};

Pair messages_for(int i) {
    Pair p;
    qrt::RendezvousMessage request;
    auto* r = request.mutable_punch_hole_request();
    r->set_client_id("client-" + std::to_string(i));
    r->set_server_id("srv-" + std::to_string(i));
    r->set_punch_type(qrt::NAT);
    r->set_client_local_addr("192.168.1.20:21118");
    r->set_access_token("token");
    p.request = request.SerializeAsString();
    qrt::RendezvousMessage answer;
    auto* s = answer.mutable_punch_hole_sent();
    s->set_client_public_addr(addr_text(i, false));
    s->set_server_public_addr("203.0.113.7:21116");
    s->set_server_local_addr("192.168.7.7:21116");
    s->set_server_version("1.2.3");
    p.answer = answer.SerializeAsString();
    return p;
}

// One pair's round trips until `stop`; `brokered` says whether the server
// hands the request to the target (ours) or echoes it (the reference).
asio::awaitable<void> run_pair(Pair& p, bool brokered, const std::atomic<bool>& stop, std::atomic<long>& count,
                               std::atomic<long>& failed) {
    beast::flat_buffer buffer;
    while (!stop.load(std::memory_order_relaxed)) {
        auto [e1, n1] = co_await p.requester->async_write(asio::buffer(p.request), use_tuple);
        Ws& first_reader = brokered ? *p.target : *p.requester;
        buffer.clear();
        auto [e2, n2] = co_await first_reader.async_read(buffer, use_tuple);
        auto [e3, n3] = co_await p.target->async_write(asio::buffer(p.answer), use_tuple);
        buffer.clear();
        auto [e4, n4] = co_await (brokered ? *p.requester : *p.target).async_read(buffer, use_tuple);
        if (e1 || e2 || e3 || e4) {
            ++failed;
            co_return;
        }
        ++count;
    }
}

asio::awaitable<void> echo_session(Ws ws) {
    auto [ec] = co_await ws.async_accept(use_tuple);
    if (ec) co_return;
    ws.binary(true);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [re, rn] = co_await ws.async_read(buffer, use_tuple);
        if (re) co_return;
        auto [we, wn] = co_await ws.async_write(buffer.data(), use_tuple);
        if (we) co_return;
    }
}

asio::awaitable<void> echo_listener(asio::ip::tcp::acceptor acceptor, Loops& loops) {
    for (;;) {
        auto& loop = loops.next();
        auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
        if (ec) co_return;
        asio::co_spawn(loop, echo_session(Ws(std::move(socket))), asio::detached);
    }
}

std::vector<Pair> connect_pairs(Loops& clients, unsigned short port, int n, bool brokered,
                                kalvero_server::Server* server) {
    std::vector<Pair> pairs;
    for (int i = 0; i < n; ++i) {
        Pair p = messages_for(i);
        auto& loop = clients.next();
        p.target = asio::co_spawn(loop, open(port, addr_text(i, true)), asio::use_future).get();
        p.requester = asio::co_spawn(loop, open(port, addr_text(i, false)), asio::use_future).get();
        if (brokered) {
            const auto target_addr = *kalvero_server::parse_socket_addr(addr_text(i, true));
            while (!server->has_connection(target_addr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            server->set_registered_id(target_addr, "srv-" + std::to_string(i));
        }
        pairs.push_back(std::move(p));
    }
    return pairs;
}

double measure(std::vector<Pair>& pairs, bool brokered, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> count{0}, failed{0};
    std::vector<std::future<void>> done;
    for (auto& p : pairs) {
        auto ex = p.requester->get_executor();
        done.push_back(asio::co_spawn(ex, run_pair(p, brokered, stop, count, failed), asio::use_future));
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const long counted = count.load();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& d : done) d.get();
    if (failed) std::fprintf(stderr, "%ld pairs failed\n", failed.load());
    return counted / elapsed;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs_n = argc > 1 ? std::stoi(argv[1]) : 100;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 3;
    const int reps = argc > 3 ? std::stoi(argv[3]) : 5;
    const int server_threads = argc > 4 ? std::stoi(argv[4]) : 4;

    Loops server_loops(server_threads);
    Loops client_loops(4);

    // Ours: the listener and connection task as kalvero-server runs them.
    auto db = std::make_shared<kalvero_test::BrokeringDatabase>();
    for (int i = 0; i < pairs_n; ++i) {
        auto state = kalvero_server::ServerState::make_default();
        state.id = "srv-" + std::to_string(i);
        state.addr = *kalvero_server::parse_socket_addr(addr_text(i, true));
        state.status = "online";
        state.platform = "Windows";
        db->add_server(state);
    }
    auto server = std::make_shared<kalvero_server::Server>(kalvero_server::Options{}, "config-id", db, nullptr);
    const auto settings = kalvero_server::peer_stream_settings();
    kalvero_server::ListenerContext ctx;
    ctx.on_upgrade = [server, settings](kalvero_server::UpgradedConnection conn) {
        auto ex = conn.stream.get_executor();
        asio::co_spawn(ex, kalvero_server::serve_upgraded(std::move(conn), server, settings), asio::detached);
    };
    ctx.connection_loop = [&server_loops]() -> asio::any_io_executor { return server_loops.next().get_executor(); };
    auto& accept_loop = server_loops.next();
    asio::ip::tcp::acceptor ours(accept_loop, {asio::ip::address_v4::loopback(), 0});
    const unsigned short ours_port = ours.local_endpoint().port();
    asio::co_spawn(accept_loop, kalvero_server::serve_tcp(std::move(ours), ctx, nullptr), asio::detached);

    // The reference on loops of the same number.
    Loops echo_loops(server_threads);
    auto& echo_accept_loop = echo_loops.next();
    asio::ip::tcp::acceptor echo(echo_accept_loop, {asio::ip::address_v4::loopback(), 0});
    const unsigned short echo_port = echo.local_endpoint().port();
    asio::co_spawn(echo_accept_loop, echo_listener(std::move(echo), echo_loops), asio::detached);

    auto brokered = connect_pairs(client_loops, ours_port, pairs_n, true, server.get());
    auto echoed = connect_pairs(client_loops, echo_port, pairs_n, false, nullptr);

    // Warm both up once.
    measure(brokered, true, 0.5);
    measure(echoed, false, 0.5);

    std::vector<double> ours_rates, echo_rates, ratios;
    for (int rep = 0; rep < reps; ++rep) {
        double o = 0, e = 0;
        if (rep % 2 == 0) {
            o = measure(brokered, true, seconds);
            e = measure(echoed, false, seconds);
        } else {
            e = measure(echoed, false, seconds);
            o = measure(brokered, true, seconds);
        }
        ours_rates.push_back(o);
        echo_rates.push_back(e);
        ratios.push_back(o / e);
        std::printf("rep %d: brokered %.0f round trips/s, echo %.0f round trips/s, ratio %.3f\n", rep + 1, o, e,
                    o / e);
        std::fflush(stdout);
    }
    std::printf("median: brokered %.0f round trips/s, echo %.0f round trips/s\n", median(ours_rates),
                median(echo_rates));
    std::printf("median ratio brokered / echo: %.3f\n", median(ratios));

    for (auto& p : brokered) {
        beast::get_lowest_layer(*p.requester).close();
        beast::get_lowest_layer(*p.target).close();
    }
    for (auto& p : echoed) {
        beast::get_lowest_layer(*p.requester).close();
        beast::get_lowest_layer(*p.target).close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
