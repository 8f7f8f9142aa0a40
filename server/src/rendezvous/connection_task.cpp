#include "rendezvous/connection_task.h"

#include "base/socket_addr.h"
#include "base/spawn.h"
#include "debug.h"
#include "lean_channel.h"
#include "log_target.h"
#include "rendezvous/connection_mode.h"
#include "rendezvous/dispatcher.h"
#include "rendezvous/expected_answers.h"
#include "rendezvous/peer_websocket.h"
#include "rendezvous/relay_forwarding.h"
#include "wire/readable_text.h"
#include "wire/wire_codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <random>
#include <span>
#include <utility>

namespace kalvero_server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }
// The start and the clean-up of a connection belong to the HTTP front end's log.
std::shared_ptr<spdlog::logger> front_end_log() { return qrt_common::logger("kalvero_server::http_server"); }

// One thing the stream yielded.
struct Incoming {
    enum class Kind : std::uint8_t { message, end, error };
    Kind kind = Kind::end;
    Chunk bytes;
    qrt_common::CommonError error;
};

// Capacity 0: the reader hands a message over only when the loop takes it,
// so the peer's next messages wait in the stream while one is handled.
using IncomingChannel = qrt_common::LeanConcurrentChannel<void(boost::system::error_code, Incoming)>;

// The one reader of the stream. It stops after the first thing that is not a
// message, or when the loop has gone.
asio::awaitable<void> read_stream(qrt_common::FramedStream& stream, IncomingChannel& incoming) {
    for (;;) {
        auto next = co_await stream.next();
        Incoming item;
        if (!next) {
            item.kind = Incoming::Kind::error;
            item.error = next.error();
        } else if (*next) {
            item.kind = Incoming::Kind::message;
            item.bytes = std::move(**next);
        }
        const bool last = item.kind != Incoming::Kind::message;
        auto [ec] = co_await incoming.async_send(boost::system::error_code{}, std::move(item), as_tuple(use_awaitable));
        if (ec || last) co_return;
    }
}

bool coin_flip() {
    thread_local std::minstd_rand generator(std::random_device{}());
    return std::bernoulli_distribution(0.5)(generator);
}

// What the loop woke up for: a chunk for the peer, or something from it.
struct Wake {
    std::optional<Chunk> chunk;
    std::optional<Incoming> incoming;
};

class Connection {
public:
    Connection(qrt_common::FramedStream& stream, SocketAddr peer, std::shared_ptr<Server> server,
               OutgoingSender sender, OutgoingReceiver receiver, IncomingChannel& incoming)
        : stream_(stream),
          peer_(peer),
          server_(std::move(server)),
          sender_(std::move(sender)),
          receiver_(std::move(receiver)),
          incoming_(incoming) {}

    // The loop: success when the peer left, the error that ended it otherwise.
    asio::awaitable<Result<void>> serve();

private:
    asio::awaitable<Wake> wait();
    std::optional<Chunk> take_chunk();
    std::optional<Incoming> take_incoming();
    asio::awaitable<Result<void>> handle(const std::string& label, Chunk bytes);
    asio::awaitable<Result<void>> handle_slave_message(const Chunk& bytes);

    qrt_common::FramedStream& stream_;
    const SocketAddr peer_;
    const std::shared_ptr<Server> server_;
    // The task's own sending end keeps the queue open for as long as it runs.
    OutgoingSender sender_;
    OutgoingReceiver receiver_;
    IncomingChannel& incoming_;
    ConnectionMode mode_ = ConnectionMode::rendezvous();
    // What the wait for both sources took beyond the one it returned: when
    // both complete at once, neither result may be lost.
    std::optional<Chunk> held_chunk_;
    std::optional<Incoming> held_incoming_;
};

std::optional<Chunk> Connection::take_chunk() {
    if (held_chunk_) return std::exchange(held_chunk_, std::nullopt);
    return receiver_.try_receive();
}

std::optional<Incoming> Connection::take_incoming() {
    if (held_incoming_) return std::exchange(held_incoming_, std::nullopt);
    std::optional<Incoming> out;
    incoming_.try_receive([&out](boost::system::error_code ec, Incoming item) {
        if (!ec) out.emplace(std::move(item));
    });
    return out;
}

// Which source is looked at first is drawn anew on every wait, so that a busy
// queue cannot starve the peer's messages nor the other way round.
asio::awaitable<Wake> Connection::wait() {
    const bool queue_first = coin_flip();
    for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == queue_first) {
            if (auto chunk = take_chunk()) co_return Wake{std::move(chunk), std::nullopt};
        } else {
            if (auto item = take_incoming()) co_return Wake{std::nullopt, std::move(item)};
        }
    }
    // Cancelling a channel's receive takes nothing from it, and what both
    // receives got is kept.
    auto [order, chunk_ec, chunk, item_ec, item] =
        co_await asio::experimental::make_parallel_group(receiver_.async_receive(asio::deferred),
                                                         incoming_.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (!chunk_ec) held_chunk_ = std::move(chunk);
    if (!item_ec) held_incoming_ = std::move(item);
    if (order[0] == 0 && held_chunk_) co_return Wake{take_chunk(), std::nullopt};
    if (held_incoming_) co_return Wake{std::nullopt, take_incoming()};
    if (held_chunk_) co_return Wake{take_chunk(), std::nullopt};
    // Neither channel closes while the task holds its ends; should one fail
    // anyway, the connection ends as if the peer had left.
    co_return Wake{std::nullopt, Incoming{}};
}

asio::awaitable<Result<void>> Connection::serve() {
    for (;;) {
        const std::string label = server_->connection_label(peer_);
        Wake wake = co_await wait();
        if (wake.chunk) {
            auto sent = co_await stream_.send_raw(std::move(*wake.chunk));
            if (!sent) co_return from_common(sent.error());
            continue;
        }
        Incoming& item = *wake.incoming;
        switch (item.kind) {
            case Incoming::Kind::end: server_log()->trace("{}: connection closed", label); co_return Result<void>();
            case Incoming::Kind::error: co_return Error("Stream error: " + item.error.readable());
            case Incoming::Kind::message: break;
        }
        if (auto handled = co_await handle(label, std::move(item.bytes)); !handled) co_return handled.error();
    }
}

asio::awaitable<Result<void>> Connection::handle(const std::string& label, Chunk bytes) {
    switch (mode_.kind) {
        case ConnectionMode::Kind::Rendezvois: {
            auto next = co_await handle_message(server_, label, sender_, peer_, stream_, std::move(bytes));
            if (!next) co_return Error("Rendezvous error: " + next.error().debug_text());
            mode_ = std::move(*next);
            if (mode_.kind != ConnectionMode::Kind::Rendezvois) {
                server_log()->debug("{}: Connection mode now {}", label, mode_.fmt_debug());
            }
            co_return Result<void>();
        }
        case ConnectionMode::Kind::ServerRelay:
            co_return co_await forward_relay_data(*server_, mode_.relay_uuid, label, std::move(bytes),
                                                  RelayDirection::to_client);
        case ConnectionMode::Kind::ClientRelay:
            co_return co_await forward_relay_data(*server_, mode_.relay_uuid, label, std::move(bytes),
                                                  RelayDirection::to_server);
        case ConnectionMode::Kind::SlaveServer: co_return co_await handle_slave_message(bytes);
    }
    co_return Result<void>();
}

// A slave's link carries the traffic and the closed connections of the
// slave's own peers, for this master's store.
asio::awaitable<Result<void>> Connection::handle_slave_message(const Chunk& bytes) {
    auto message = qrt_common::decode<qrt::ServerMessage>(std::span<const std::uint8_t>(bytes));
    if (!message) co_return Error(message.error().message());
    if (server_->options().trace != 0) qrt_common::debug::log_message("SLAVE", *message);
    Result<void> stored;
    switch (message->union_case()) {
        case qrt::ServerMessage::kConnectionsTraffic:
            stored = co_await server_->database().update_connections(message->connections_traffic());
            break;
        case qrt::ServerMessage::kConnectionsClose:
            stored = co_await server_->database().close_connections(message->connections_close());
            break;
        default: co_return Error("Invalid slave server message: " + qrt_common::readable_union_text(*message));
    }
    co_return stored;
}

// Whether the end of the connection at `peer`, registered as `id`, still
// speaks for that peer: not once the peer's current record names another
// address (it registered again on a new connection). A store that keeps no
// records (a slave's) contradicts nothing.
asio::awaitable<Result<bool>> speaks_for(Server& server, const std::string& id, const SocketAddr& peer) {
    auto record = co_await server.database().get_server(id);
    if (!record) co_return record.error();
    if (*record && (*record)->addr != peer) {
        server_log()->debug("{}: {} is now at {}; its old connection leaves it be", format_socket_addr(peer), id,
                            format_socket_addr((*record)->addr));
        co_return false;
    }
    co_return true;
}

// Leaves the registry; the last connection under the address also clears
// what the store holds for it and, when it registered as a peer that is
// still at this address, takes that peer offline and tells its subscribers.
// A connection that never registered speaks for nobody, whatever it claimed.
asio::awaitable<void> clean_up(Server& server, const SocketAddr& peer, const std::string& peer_text) {
    auto removal = server.remove_connection(peer);
    if (removal.outcome == Server::Removal::Outcome::StillShared) co_return;
    server.expected_answers().forget(peer);
    // A later connection from the same address and port must not inherit
    // the permissions this one was given.
    auto cleared = co_await server.database().set_connection_permissions(peer, PermissionSet{});
    if (!cleared) {
        front_end_log()->warn("{}: Failed to clear connection permissions: {}", peer_text,
                              cleared.error().text_with_causes());
    }
    if (!removal.registered_id) co_return;
    const std::string& id = *removal.registered_id;
    auto current = co_await speaks_for(server, id, peer);
    if (!current) {
        front_end_log()->error("{}: Cleanup error: {}", peer_text, current.error().debug_text());
        co_return;
    }
    if (!*current) co_return;
    qrt::ConnectionsClose close;
    close.set_addr(peer_text);
    auto closed = co_await server.database().close_connections(std::move(close));
    if (!closed) {
        front_end_log()->error("{}: Cleanup error: {}", peer_text, closed.error().debug_text());
        co_return;
    }
    (void)co_await server.database().notify_subscribers(id, SubscriptionAction::OnDisconnect);
}

// Runs on the stream's strand: the loop, the reader, the stream and the
// signal that stops the reader meet there.
asio::awaitable<void> serve_connection(qrt_common::FramedStream stream, ConnectionInfo info,
                                       std::shared_ptr<Server> server) {
    const auto executor = co_await asio::this_coro::executor;
    const SocketAddr peer = info.peer_addr;
    const std::string peer_text = format_socket_addr(peer);
    auto [sender, receiver] = make_outgoing_queue(executor);
    server_log()->debug("Connected: {}", peer_text);
    server->add_connection(peer, info.host, sender);

    Result<void> outcome;
    {
        IncomingChannel incoming(executor, 0);
        asio::cancellation_signal stop_reader;
        qrt_common::LeanChannel<void(boost::system::error_code)> reader_done(executor, 1);
        asio::co_spawn(executor, read_stream(stream, incoming),
                       asio::bind_cancellation_slot(stop_reader.slot(), [&reader_done](std::exception_ptr) {
                           reader_done.try_send(boost::system::error_code{});
                       }));
        {
            // Its end drops the task's sending end and the receiving end:
            // whoever still holds a sender gets "channel closed" from here on.
            Connection connection(stream, peer, server, std::move(sender), std::move(receiver), incoming);
            try {
                outcome = co_await connection.serve();
            } catch (const std::exception& e) {
                outcome = Error(std::string("connection task failed: ") + e.what());
            }
        }
        stop_reader.emit(asio::cancellation_type::terminal);
        incoming.close();
        co_await reader_done.async_receive(as_tuple(use_awaitable));
    }
    if (!outcome) log_connection_error(peer_text + ": " + outcome.error().debug_text());
    co_await clean_up(*server, peer, peer_text);
}

}  // namespace

qrt_common::StreamSettings peer_stream_settings() {
    qrt_common::StreamSettings settings;
    settings.send_timeout_ms = peer_send_timeout_ms;
    settings.close_frame = qrt_common::CloseFrame::end_of_stream;
    settings.max_message_bytes = max_ws_message_bytes;
    settings.max_frame_bytes = max_ws_frame_bytes;
    return settings;
}

asio::awaitable<void> run_connection_task(qrt_common::FramedStream stream, ConnectionInfo info,
                                          std::shared_ptr<Server> server) {
    const auto strand = stream.executor();
    co_await asio::co_spawn(strand, serve_connection(std::move(stream), std::move(info), std::move(server)),
                            use_awaitable);
}

asio::awaitable<void> serve_upgraded(UpgradedConnection conn, std::shared_ptr<Server> server,
                                     qrt_common::StreamSettings settings) {
    ConnectionInfo info = conn.info;
    auto ws = co_await take_over_websocket(std::move(conn));
    if (!ws) {
        log_takeover_failure(qrt_common::CommonError::from_websocket(ws.error()).to_string());
        co_return;
    }
    qrt_common::StreamPeer peer{info.local_addr, info.peer_addr, info.dn};
    auto stream = qrt_common::FramedStream::websocket(std::move(*ws), std::move(peer), settings);
    // Started rather than awaited: the frames of the take-over (this one and
    // its callers', with the upgraded connection they were handed) end here
    // instead of waiting, for as long as the peer stays, under a task that no
    // longer needs them. It runs on the stream's own strand, where the loop,
    // the reader and the stream meet without hops.
    const auto strand = stream.executor();
    spawn(strand, serve_connection(std::move(stream), std::move(info), std::move(server)));
}

asio::awaitable<void> run_peer_connection(UpgradedConnection conn, std::shared_ptr<Server> server) {
    co_await serve_upgraded(std::move(conn), std::move(server), peer_stream_settings());
}

}  // namespace kalvero_server
