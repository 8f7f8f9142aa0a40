// The load client of bench/registrations.sh and bench/soak.sh: WebSocket
// peers against running kalvero-server instances, one coroutine per peer on
// a few client threads (one event loop each; a peer and everything it does
// stay on its loop).
//
//   peer_load_bench registrations PORT CLIENTS PER_CLIENT PREFIX
//       Opens CLIENTS WebSockets to 127.0.0.1:PORT, then times two phases:
//       every client registers PER_CLIENT ids of its own, never seen before
//       (PREFIX-<client>-<n>), one RegisterPeer at a time, each waiting for
//       its RegisterPeerResponse; then the same ids again on the same
//       connections. Prints "new R" and "again R" (registrations per second
//       of each phase). Only OK answers count; any other answer, a closed
//       connection or a phase that stalls ends the program with an error.
//
//   peer_load_bench soak PORT_A PORT_B PEERS SECONDS PREFIX STATE_DIR
//       PEERS peers split over the two instances (even index on A, odd on B).
//       Four in five are steady: they stay connected and are the targets of
//       punch-hole requests. The others come and go: connected for a while,
//       then away for a while, registering and subscribing again each time.
//       Every peer subscribes to the status of a few peers (peers_subscribe)
//       and, at random intervals, asks for a punch hole to a steady peer of
//       the other instance: three in four as NAT (the target answers the
//       PunchHole with PunchHoleSent), one in four as RELAY (the target
//       answers the RequestRelay with a RelayResponse, and the requester then
//       moves a few chunks through the named relay, attaching both sides).
//       After SECONDS no new action starts; once every action has ended, the
//       counts of what was sent and answered per kind are printed, the ids
//       connected and away are written to STATE_DIR/online and
//       STATE_DIR/offline, and "settled" is printed. The peers stay until
//       standard input ends; then all of them leave and "closed" is printed.
//       Environment: LOAD_THREADS (4), PUNCH_EVERY_MS (mean pause between a
//       peer's punch requests, 40000), SUBSCRIBE_TO (8), RELAY_CHUNKS (16),
//       RELAY_ATTACH_GAP_MS (20: how long after the controlling side the
//       controlled side of a relay attaches), REAL_IP (see open_ws).
#include "rendezvous.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr const char* client_version = "2.8.1705";
constexpr auto answer_timeout = std::chrono::seconds(30);

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return static_cast<std::size_t>(std::stoull(text));
}

tcp::endpoint loopback(unsigned short port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

// One event loop per client thread; peers are dealt out in turn.
class Loops {
public:
    explicit Loops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
        for (auto& io : loops_) guards_.emplace_back(io->get_executor());
    }
    asio::io_context& at(std::size_t i) { return *loops_[i % loops_.size()]; }
    void start() {
        for (auto& io : loops_) threads_.emplace_back([&io] { io->run(); });
    }
    void stop() {
        guards_.clear();
        for (auto& io : loops_) io->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

[[noreturn]] void die(const std::string& why) {
    std::cerr << "peer_load_bench: " << why << std::endl;
    std::_Exit(1);
}

bool socket_real_ip() {
    static const bool socket = std::getenv("REAL_IP") && std::string(std::getenv("REAL_IP")) == "socket";
    return socket;
}

asio::awaitable<std::shared_ptr<Ws>> open_ws(unsigned short port) {
    auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
    co_await beast::get_lowest_layer(*ws).async_connect(loopback(port), use_awaitable);
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    // As the proxy in front of the server would, the peer's public address:
    // by default one of its own for every connection of the run (10.0.0.0/8),
    // with REAL_IP=socket the client socket's loopback address and port.
    std::string real_ip;
    if (socket_real_ip()) {
        const auto local = beast::get_lowest_layer(*ws).socket().local_endpoint();
        real_ip = local.address().to_string() + ":" + std::to_string(local.port());
    } else {
        static std::atomic<std::uint32_t> connections{0};
        const std::uint32_t n = ++connections;
        real_ip = "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                  std::to_string(n & 255) + ":" + std::to_string(20000 + n % 40000);
    }
    ws->set_option(websocket::stream_base::decorator(
        [real_ip](websocket::request_type& request) { request.set("X-Real-IP", real_ip); }));
    co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/v1/", use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    ws->binary(true);
    co_return ws;
}

qrt::RendezvousMessage register_message(const std::string& id) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_register_peer();
    r->set_id(id);
    r->set_uuid("uuid-" + id);
    r->set_version(client_version);
    r->set_hostname("host-" + id);
    r->set_platform("Linux");
    r->set_username("bench");
    r->set_uname("Linux 6.1");
    return m;
}

// ---------------------------------------------------------------- registrations

struct RegistrationClient {
    std::size_t index = 0;
    std::shared_ptr<Ws> ws;
};

asio::awaitable<void> open_client(RegistrationClient& client, unsigned short port, std::latch& done) {
    try {
        client.ws = co_await open_ws(port);
    } catch (const std::exception& e) {
        die("client " + std::to_string(client.index) + ": " + e.what());
    }
    done.count_down();
}

asio::awaitable<void> register_all(RegistrationClient& client, std::string prefix, std::size_t count,
                                   std::atomic<std::uint64_t>& ok, std::latch& done) {
    beast::flat_buffer buffer;
    for (std::size_t n = 0; n < count; ++n) {
        const std::string id = prefix + "-" + std::to_string(client.index) + "-" + std::to_string(n);
        const std::string bytes = register_message(id).SerializeAsString();
        auto [write_ec, written] = co_await client.ws->async_write(asio::buffer(bytes), as_tuple(use_awaitable));
        if (write_ec) die(id + ": write: " + write_ec.message());
        for (;;) {
            auto [read_ec, got] = co_await client.ws->async_read(buffer, as_tuple(use_awaitable));
            if (read_ec) die(id + ": read: " + read_ec.message());
            qrt::RendezvousMessage answer;
            const bool parsed = answer.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()));
            buffer.consume(got);
            if (!parsed) die(id + ": an answer that is no RendezvousMessage");
            if (!answer.has_register_peer_response()) continue;
            const auto& response = answer.register_peer_response();
            if (response.result() != qrt::RegisterPeerResponse::OK) {
                die(id + ": registration answered " + qrt::RegisterPeerResponse::Result_Name(response.result()));
            }
            ok.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    done.count_down();
}

int registrations(unsigned short port, std::size_t clients, std::size_t per_client, const std::string& prefix) {
    Loops loops(env_number("LOAD_THREADS", 4));
    std::vector<RegistrationClient> all(clients);
    loops.start();
    {
        std::latch opened(static_cast<std::ptrdiff_t>(clients));
        for (std::size_t i = 0; i < clients; ++i) {
            all[i].index = i;
            asio::co_spawn(loops.at(i), open_client(all[i], port, opened), asio::detached);
        }
        opened.wait();
    }
    for (const char* phase : {"new", "again"}) {
        std::atomic<std::uint64_t> ok{0};
        std::latch done(static_cast<std::ptrdiff_t>(clients));
        const auto start = Clock::now();
        for (std::size_t i = 0; i < clients; ++i) {
            asio::co_spawn(loops.at(i), register_all(all[i], prefix, per_client, ok, done), asio::detached);
        }
        // A server that stops answering must not leave the script waiting.
        std::thread watchdog([&done, phase] {
            for (int s = 0; s < 600; ++s) {
                if (done.try_wait()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            die(std::string(phase) + ": no end after 60 s");
        });
        done.wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        watchdog.join();
        if (ok.load() != clients * per_client) die(std::string(phase) + ": not every registration was answered OK");
        std::cout << phase << " " << static_cast<std::uint64_t>(static_cast<double>(ok.load()) / seconds)
                  << std::endl;
    }
    loops.stop();
    return 0;
}

// ---------------------------------------------------------------- soak

struct Count {
    std::atomic<std::uint64_t> v{0};
    void add(std::uint64_t n = 1) { v.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v.load(); }
};

struct SoakCounts {
    Count register_sent, register_ok, register_bad;
    Count subscribe_sent, subscribe_answered;
    Count nat_sent, nat_answered, nat_bad;
    Count punch_hole_delivered;
    Count relay_sent, relay_answered, relay_bad;
    Count relay_request_delivered;
    Count relay_sessions, relay_sessions_ok, relay_chunks_sent, relay_chunks_received;
    Count notifications, unexpected, dropped, timeouts;
    Count leaves, returns;
};

struct SoakConfig {
    unsigned short port_a = 0, port_b = 0;
    std::size_t peers = 0;
    Clock::time_point end;
    std::string prefix;
    std::size_t punch_every_ms = 40000;
    std::size_t subscribe_to = 8;
    std::size_t relay_chunks = 16;
    std::size_t relay_attach_gap_ms = 20;
};

enum class Expect { nothing, registration, statuses, nat, relay };

struct Peer {
    Peer(asio::io_context& io, std::size_t i, const SoakConfig& config)
        : index(i), id(config.prefix + "-" + std::to_string(i)), instance(i % 2), steady(i % 5 != 0),
          rng(static_cast<std::uint64_t>(i) * 7919 + 17), wake(io) {}

    std::size_t index;
    std::string id;
    int instance;
    bool steady;
    std::mt19937_64 rng;
    std::shared_ptr<Ws> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = true;
    // Registered at least once: from then on others may ask for it.
    std::atomic<bool> known{false};

    // The one answer the peer's own actions wait for.
    Expect expect = Expect::nothing;
    std::string expect_target;
    bool answered = false;
    bool answer_ok = false;
    std::string relay_uuid, relay_server;
    asio::steady_timer wake;

    void got(bool ok) {
        answered = true;
        answer_ok = ok;
        wake.cancel();
    }
};

struct Soak {
    SoakConfig config;
    SoakCounts counts;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::size_t> steady_a, steady_b;  // indexes of the steady peers on each instance
    std::atomic<std::size_t> actors_running{0};
};

asio::awaitable<void> drain(Peer& peer, std::shared_ptr<Ws> ws) {
    while (!peer.outbox.empty() && ws == peer.ws) {
        const std::string bytes = std::move(peer.outbox.front());
        peer.outbox.pop_front();
        auto [ec, n] = co_await ws->async_write(asio::buffer(bytes), as_tuple(use_awaitable));
        if (ec) break;
    }
    peer.writing = false;
}

// Messages of one peer go out one write at a time, in the order given.
void send(Peer& peer, const qrt::RendezvousMessage& message) {
    peer.outbox.push_back(message.SerializeAsString());
    if (peer.writing || !peer.ws) return;
    peer.writing = true;
    asio::co_spawn(peer.ws->get_executor(), drain(peer, peer.ws), asio::detached);
}

// The first few answers that were not what was asked for, to see why.
void report(const std::string& what, const Peer& peer, const qrt::RendezvousMessage* m = nullptr) {
    static std::atomic<int> reported{0};
    if (reported.fetch_add(1) >= 40) return;
    std::cerr << peer.id << ": " << what;
    if (m) std::cerr << ": " << m->ShortDebugString();
    std::cerr << "\n";
}

void answer_as_target(Soak& soak, Peer& peer, const qrt::RendezvousMessage& m) {
    if (m.has_punch_hole()) {
        soak.counts.punch_hole_delivered.add();
        qrt::RendezvousMessage reply;
        auto* sent = reply.mutable_punch_hole_sent();
        sent->set_server_public_addr("198.51.100.7:21118");
        // The requester checks that the answer is this peer's.
        sent->set_server_local_addr(peer.id);
        sent->set_client_public_addr(m.punch_hole().client_public_addr());
        sent->set_server_version(client_version);
        send(peer, reply);
    } else {
        soak.counts.relay_request_delivered.add();
        qrt::RendezvousMessage reply;
        auto* response = reply.mutable_relay_response();
        response->set_socket_addr(m.request_relay().socket_addr());
        response->set_uuid(m.request_relay().uuid());
        response->set_relay_server(m.request_relay().relay_server());
        response->set_server_version(client_version);
        send(peer, reply);
    }
}

asio::awaitable<void> read_peer(Soak& soak, Peer& peer, std::shared_ptr<Ws> ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, as_tuple(use_awaitable));
        if (ec) break;
        qrt::RendezvousMessage m;
        const bool parsed = m.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()));
        buffer.consume(n);
        if (!parsed) {
            soak.counts.unexpected.add();
            report("unparsable message", peer);
            continue;
        }
        if (m.has_punch_hole() || m.has_request_relay()) {
            answer_as_target(soak, peer, m);
        } else if (m.has_peer_status_changed()) {
            soak.counts.notifications.add();
        } else if (m.has_register_peer_response() && peer.expect == Expect::registration) {
            peer.got(m.register_peer_response().result() == qrt::RegisterPeerResponse::OK);
        } else if (m.has_peers_status() && peer.expect == Expect::statuses) {
            peer.got(true);
        } else if (m.has_punch_hole_response() && peer.expect == Expect::nat) {
            const auto& r = m.punch_hole_response();
            const bool ok = r.other_failure().empty() && r.server_local_addr() == peer.expect_target;
            if (!ok) report("bad punch answer (to " + peer.expect_target + ")", peer, &m);
            peer.got(ok);
        } else if (m.has_relay_response() && peer.expect == Expect::relay) {
            const auto& r = m.relay_response();
            peer.relay_uuid = r.uuid();
            peer.relay_server = r.relay_server();
            const bool ok = r.refuse_reason().empty() && !r.uuid().empty() && !r.relay_server().empty();
            if (!ok) report("bad relay answer", peer, &m);
            peer.got(ok);
        } else {
            soak.counts.unexpected.add();
            report("unexpected while waiting for " + std::to_string(static_cast<int>(peer.expect)), peer, &m);
        }
    }
    if (ws == peer.ws) {
        peer.closed = true;
        peer.wake.cancel();
    }
}

// Sends `message` and waits for the answer of kind `kind`; false on a bad
// answer, a timeout or a lost connection.
asio::awaitable<bool> ask(Soak& soak, Peer& peer, Expect kind, const qrt::RendezvousMessage& message,
                          std::string target = {}) {
    peer.expect = kind;
    peer.expect_target = std::move(target);
    peer.answered = false;
    send(peer, message);
    const auto deadline = Clock::now() + answer_timeout;
    while (!peer.answered && !peer.closed && Clock::now() < deadline) {
        peer.wake.expires_at(deadline);
        co_await peer.wake.async_wait(as_tuple(use_awaitable));
    }
    peer.expect = Expect::nothing;
    if (!peer.answered) {
        if (peer.closed) soak.counts.dropped.add();
        else soak.counts.timeouts.add();
        report((peer.closed ? "connection lost waiting for " : "timeout waiting for ") +
                   std::to_string(static_cast<int>(kind)) + " " + peer.expect_target,
               peer);
        co_return false;
    }
    co_return peer.answer_ok;
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

unsigned short port_of(const Soak& soak, int instance) { return instance == 0 ? soak.config.port_a : soak.config.port_b; }

asio::awaitable<bool> connect_and_register(Soak& soak, Peer& peer) {
    try {
        peer.ws = co_await open_ws(port_of(soak, peer.instance));
    } catch (const std::exception& e) {
        std::cerr << peer.id << ": connect: " << e.what() << "\n";
        soak.counts.dropped.add();
        co_return false;
    }
    peer.closed = false;
    peer.outbox.clear();
    peer.writing = false;
    asio::co_spawn(peer.ws->get_executor(), read_peer(soak, peer, peer.ws), asio::detached);
    soak.counts.register_sent.add();
    if (!co_await ask(soak, peer, Expect::registration, register_message(peer.id))) {
        if (peer.answered) soak.counts.register_bad.add();
        co_return false;
    }
    soak.counts.register_ok.add();
    peer.known = true;
    qrt::RendezvousMessage subscribe;
    std::uniform_int_distribution<std::size_t> any(0, soak.config.peers - 1);
    for (std::size_t k = 0; k < soak.config.subscribe_to; ++k) {
        subscribe.mutable_peers_subscribe()->add_peers(soak.config.prefix + "-" + std::to_string(any(peer.rng)));
    }
    soak.counts.subscribe_sent.add();
    if (co_await ask(soak, peer, Expect::statuses, subscribe)) soak.counts.subscribe_answered.add();
    co_return true;
}

asio::awaitable<void> leave(Peer& peer) {
    auto ws = peer.ws;
    if (!ws) co_return;
    for (int i = 0; i < 500 && peer.writing; ++i) co_await pause(std::chrono::milliseconds(10));
    peer.closed = true;
    peer.ws.reset();
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
    (void)ec;
    beast::get_lowest_layer(*ws).close();
}

// Both ends of one relay on the relay server: the controlled side sends
// numbered chunks, the controlling side must read each of them.
asio::awaitable<void> relay_session(Soak& soak, std::string uuid, std::string relay_server, std::string target,
                                    std::string requester) {
    soak.counts.relay_sessions.add();
    const auto colon = relay_server.rfind(':');
    try {
        if (colon == std::string::npos) throw std::runtime_error("relay server without port: " + relay_server);
        const auto port = static_cast<unsigned short>(std::stoul(relay_server.substr(colon + 1)));
        auto controlling = co_await open_ws(port);
        auto controlled = co_await open_ws(port);
        qrt::RendezvousMessage attach;
        attach.mutable_request_relay()->set_uuid(uuid);
        attach.mutable_request_relay()->set_client_id(requester);
        const std::string server_side = attach.SerializeAsString();
        attach.mutable_request_relay()->set_server_id(target);
        const std::string client_side = attach.SerializeAsString();
        co_await controlling->async_write(asio::buffer(client_side), use_awaitable);
        // The controlled peer attaches a moment later, as it would having
        // first read the request from its own rendezvous connection.
        co_await pause(std::chrono::milliseconds(soak.config.relay_attach_gap_ms));
        co_await controlled->async_write(asio::buffer(server_side), use_awaitable);
        for (std::size_t c = 0; c < soak.config.relay_chunks; ++c) {
            std::string chunk = uuid + ":" + std::to_string(c) + ":";
            chunk.resize(1024, 'r');
            co_await controlled->async_write(asio::buffer(chunk), use_awaitable);
            soak.counts.relay_chunks_sent.add();
        }
        beast::get_lowest_layer(*controlling).expires_after(answer_timeout);
        beast::flat_buffer buffer;
        std::size_t received = 0;
        while (received < soak.config.relay_chunks) {
            const std::size_t n = co_await controlling->async_read(buffer, use_awaitable);
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(n);
            if (text.rfind(uuid + ":" + std::to_string(received) + ":", 0) != 0) {
                throw std::runtime_error("chunk " + std::to_string(received) + " out of order: got " +
                                         std::to_string(text.size()) + " bytes \"" +
                                         text.substr(0, std::min<std::size_t>(text.size(), 48)) + "\"");
            }
            ++received;
            soak.counts.relay_chunks_received.add();
        }
        soak.counts.relay_sessions_ok.add();
        beast::get_lowest_layer(*controlling).close();
        beast::get_lowest_layer(*controlled).close();
    } catch (const std::exception& e) {
        std::cerr << "relay " << uuid << ": " << e.what() << "\n";
    }
}

asio::awaitable<void> punch_once(Soak& soak, Peer& peer) {
    const auto& targets = peer.instance == 0 ? soak.steady_b : soak.steady_a;
    std::uniform_int_distribution<std::size_t> pick(0, targets.size() - 1);
    const Peer* chosen = soak.peers[targets[pick(peer.rng)]].get();
    // A steady peer that has not arrived yet is no one to ask for.
    for (int tries = 0; tries < 20 && !chosen->known; ++tries) chosen = soak.peers[targets[pick(peer.rng)]].get();
    if (!chosen->known) co_return;
    const Peer& target = *chosen;
    const bool relay = peer.rng() % 4 == 0;
    qrt::RendezvousMessage request;
    auto* r = request.mutable_punch_hole_request();
    r->set_punch_type(relay ? qrt::RELAY : qrt::NAT);
    r->set_conn_type(qrt::DEFAULT_CONN);
    r->set_server_id(target.id);
    r->set_client_id(peer.id);
    r->set_client_local_addr("192.168.1.2:21118");
    r->set_client_version(client_version);
    if (!relay) {
        soak.counts.nat_sent.add();
        if (co_await ask(soak, peer, Expect::nat, request, target.id)) soak.counts.nat_answered.add();
        else if (peer.answered) soak.counts.nat_bad.add();
        co_return;
    }
    soak.counts.relay_sent.add();
    if (co_await ask(soak, peer, Expect::relay, request)) {
        soak.counts.relay_answered.add();
        co_await relay_session(soak, peer.relay_uuid, peer.relay_server, target.id, peer.id);
    } else if (peer.answered) {
        soak.counts.relay_bad.add();
    }
}

asio::awaitable<void> act(Soak& soak, Peer& peer, Clock::duration start_delay) {
    co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(start_delay));
    std::exponential_distribution<double> punch_pause(1.0 / static_cast<double>(soak.config.punch_every_ms));
    std::uniform_int_distribution<int> stay_ms(5000, 30000), away_ms(1000, 8000);
    bool online = co_await connect_and_register(soak, peer);
    auto leave_at = Clock::now() + std::chrono::milliseconds(stay_ms(peer.rng));
    while (Clock::now() < soak.config.end) {
        if (!online) break;
        auto next = Clock::now() + std::chrono::milliseconds(static_cast<long>(punch_pause(peer.rng)));
        if (!peer.steady && next > leave_at) {
            co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(leave_at - Clock::now()));
            if (Clock::now() >= soak.config.end) break;
            co_await leave(peer);
            soak.counts.leaves.add();
            co_await pause(std::chrono::milliseconds(away_ms(peer.rng)));
            if (Clock::now() >= soak.config.end) break;
            soak.counts.returns.add();
            online = co_await connect_and_register(soak, peer);
            leave_at = Clock::now() + std::chrono::milliseconds(stay_ms(peer.rng));
            continue;
        }
        if (next > soak.config.end) break;
        co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        if (peer.closed) {
            // A steady peer the server let go of: counted, not hidden.
            soak.counts.dropped.add();
            online = false;
            break;
        }
        co_await punch_once(soak, peer);
    }
    soak.actors_running.fetch_sub(1);
}

asio::awaitable<void> leave_task(Peer& peer, std::latch& done) {
    co_await leave(peer);
    done.count_down();
}

void print_counts(const SoakCounts& c) {
    auto line = [](const char* kind, std::uint64_t sent, std::uint64_t answered, std::uint64_t bad) {
        std::cout << kind << ": sent " << sent << " answered " << answered << " bad " << bad << " lost "
                  << sent - answered - bad << "\n";
    };
    line("register", c.register_sent.get(), c.register_ok.get(), c.register_bad.get());
    line("subscribe", c.subscribe_sent.get(), c.subscribe_answered.get(), 0);
    line("punch_nat", c.nat_sent.get(), c.nat_answered.get(), c.nat_bad.get());
    line("punch_relay", c.relay_sent.get(), c.relay_answered.get(), c.relay_bad.get());
    std::cout << "targets: punch_hole received " << c.punch_hole_delivered.get() << ", request_relay received "
              << c.relay_request_delivered.get() << "\n";
    std::cout << "relay sessions: " << c.relay_sessions.get() << " ok " << c.relay_sessions_ok.get()
              << ", chunks sent " << c.relay_chunks_sent.get() << " received " << c.relay_chunks_received.get()
              << "\n";
    std::cout << "status notifications: " << c.notifications.get() << ", leaves " << c.leaves.get() << ", returns "
              << c.returns.get() << "\n";
    std::cout << "timeouts " << c.timeouts.get() << ", dropped " << c.dropped.get() << ", unexpected "
              << c.unexpected.get() << std::endl;
}

int soak(const SoakConfig& config, const std::string& state_dir) {
    Loops loops(env_number("LOAD_THREADS", 4));
    Soak soak;
    soak.config = config;
    for (std::size_t i = 0; i < config.peers; ++i) {
        soak.peers.push_back(std::make_unique<Peer>(loops.at(i), i, config));
        if (soak.peers.back()->steady) (i % 2 == 0 ? soak.steady_a : soak.steady_b).push_back(i);
    }
    if (soak.steady_a.empty() || soak.steady_b.empty()) die("too few peers for both instances");
    soak.actors_running = config.peers;
    // Arrivals are spread over the first 20 s (or a third of the run).
    const auto ramp = std::min<Clock::duration>(std::chrono::seconds(20), (config.end - Clock::now()) / 3);
    for (std::size_t i = 0; i < config.peers; ++i) {
        asio::co_spawn(loops.at(i), act(soak, *soak.peers[i], ramp * static_cast<long>(i) / static_cast<long>(config.peers)), asio::detached);
    }
    loops.start();
    while (soak.actors_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Answers still on their way to a target's reader.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print_counts(soak.counts);
    {
        std::ofstream online(state_dir + "/online"), offline(state_dir + "/offline");
        for (const auto& peer : soak.peers) (peer->closed ? offline : online) << peer->id << "\n";
    }
    std::cout << "settled" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::latch left(static_cast<std::ptrdiff_t>(config.peers));
    for (std::size_t i = 0; i < config.peers; ++i) {
        asio::co_spawn(loops.at(i), leave_task(*soak.peers[i], left), asio::detached);
    }
    left.wait();
    std::cout << "closed" << std::endl;
    loops.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && args[0] == "registrations") {
            return registrations(static_cast<unsigned short>(std::stoul(args[1])), std::stoul(args[2]),
                                 std::stoul(args[3]), args[4]);
        }
        if (args.size() == 7 && args[0] == "soak") {
            SoakConfig config;
            config.port_a = static_cast<unsigned short>(std::stoul(args[1]));
            config.port_b = static_cast<unsigned short>(std::stoul(args[2]));
            config.peers = std::stoul(args[3]);
            config.end = Clock::now() + std::chrono::seconds(std::stoul(args[4]));
            config.prefix = args[5];
            config.punch_every_ms = env_number("PUNCH_EVERY_MS", config.punch_every_ms);
            config.subscribe_to = env_number("SUBSCRIBE_TO", config.subscribe_to);
            config.relay_chunks = env_number("RELAY_CHUNKS", config.relay_chunks);
            config.relay_attach_gap_ms = env_number("RELAY_ATTACH_GAP_MS", config.relay_attach_gap_ms);
            return soak(config, args[6]);
        }
    } catch (const std::exception& e) {
        die(e.what());
    }
    std::cerr << "usage: peer_load_bench registrations PORT CLIENTS PER_CLIENT PREFIX\n"
                 "       peer_load_bench soak PORT_A PORT_B PEERS SECONDS PREFIX STATE_DIR\n";
    return 2;
}
