/*
 * Receives TFTP requests on one socket and runs an independent task for each one it accepts. The
 * receive loop checks a datagram, records its peer and picks a transfer loop, then spawns a task
 * that opens the file through the shared handler, runs the transfer on that loop and comes back to
 * the strand. The set of active peers and the loop counts are shared through pointers between the
 * service and its tasks; guard objects in the task undo both entries however it ends. Failures
 * before a transfer starts are answered from a fresh socket, and start-up failures stop the
 * program.
 */
#include "tftp/server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <iterator>

#include "fatal.h"
#include "logging.h"
#include "platform/files.h"
#include "tftp/server/builder.h"
#include "tftp/server/handlers/dir.h"
#include "tftp/server/read_req.h"
#include "tftp/server/transfer_socket.h"
#include "tftp/server/transfer_threads.h"
#include "tftp/server/write_req.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* log_target = "kalvero_pxe::tftp::server::server";
constexpr std::size_t request_buffer_bytes = 4096;
// Opens, and reads of what is not in memory yet; a few threads keep one slow
// disk read from stalling every other transfer.
constexpr std::size_t file_pool_threads = 4;

// Receive errors that concern one datagram (too long for the buffer, an
// ICMP report about an earlier send) and must not end the server.
bool is_datagram_error(const boost::system::error_code& ec) {
    return ec == asio::error::message_size || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

// Leaves the set of active peers when the request task ends, however.
class PeerSlot {
public:
    PeerSlot(std::shared_ptr<ActivePeers> peers, const udp::endpoint& peer) : peers_(std::move(peers)), peer_(peer) {}
    // A copy would erase the peer twice, and the second erase could remove the entry of a newer
    // request from the same address and port.
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;
    ~PeerSlot() { peers_->erase(peer_); }

private:
    // Shared ownership keeps the set alive for a task that ends after the service object is gone.
    std::shared_ptr<ActivePeers> peers_;
    udp::endpoint peer_;
};

}  // namespace

// The executors transfers run on, and how many transfers each has now. Taken
// and given back on the service's strand only; a transfer reads its own
// loop's count from its loop's thread.
class TransferLoops {
public:
    using Count = std::atomic<std::size_t>;

    // The two vectors run in parallel: index i names both an executor and its count. The list must
    // not be empty, because take() dereferences the smallest element.
    explicit TransferLoops(std::vector<asio::any_io_executor> executors) : executors_(std::move(executors)) {
        for (std::size_t i = 0; i < executors_.size(); ++i) running_.push_back(std::make_shared<Count>(0));
    }

    // The executor with the fewest transfers, now counted with one more.
    std::size_t take() {
        // The first of equal counts wins: with counts 2, 1, 1 this picks index 1 and leaves 2, 2,
        // 1, so the next call picks index 2. Load and add need not be one atomic step, since
        // takers share the strand; relaxed order is enough because no other data is published
        // through the counts.
        const auto least = std::min_element(running_.begin(), running_.end(), [](const auto& a, const auto& b) {
            return a->load(std::memory_order_relaxed) < b->load(std::memory_order_relaxed);
        });
        (*least)->fetch_add(1, std::memory_order_relaxed);
        return static_cast<std::size_t>(std::distance(running_.begin(), least));
    }
    // Must be called once for each take(). One call too many on a count of 0 would wrap the
    // unsigned value to its maximum, and the loop would look like the busiest of them.
    void give_back(std::size_t index) { running_[index]->fetch_sub(1, std::memory_order_relaxed); }
    const asio::any_io_executor& executor(std::size_t index) const { return executors_[index]; }
    // Gives shared ownership with read-only access, so a transfer can watch its loop's load but
    // can't change it.
    std::shared_ptr<const Count> running(std::size_t index) const { return running_[index]; }

private:
    std::vector<asio::any_io_executor> executors_;
    std::vector<std::shared_ptr<Count>> running_;
};

namespace {

// Gives a taken transfer executor back when the request task ends, however.
class LoopSlot {
public:
    LoopSlot(std::shared_ptr<TransferLoops> loops, std::size_t index) : loops_(std::move(loops)), index_(index) {}
    // Copying is ruled out because two destructors would give the same loop back twice.
    LoopSlot(const LoopSlot&) = delete;
    LoopSlot& operator=(const LoopSlot&) = delete;
    ~LoopSlot() { loops_->give_back(index_); }

private:
    std::shared_ptr<TransferLoops> loops_;
    std::size_t index_;
};

}  // namespace

// The handler with a lock, so that one open runs at a time (an open waits on
// the file pool, and other tasks run meanwhile).
class HandlerSlot {
public:
    HandlerSlot(const asio::any_io_executor& executor, std::shared_ptr<RequestHandler> handler)
        : handler_(std::move(handler)), lock_(executor, 1) {}

    asio::awaitable<OpenResult<OpenedForRead>> open_for_read(const udp::endpoint& peer, const std::string& path) {
        // The guard is made after the wait, not before it: if the wait ended by an exception, an
        // earlier guard would drain the lock that another task holds.
        co_await lock();
        Unlock unlock{this};
        // Awaiting here, rather than handing the awaitable on, keeps the guard in this coroutine's
        // frame until the handler has finished.
        co_return co_await handler_->open_for_read(peer, path);
    }

    asio::awaitable<OpenResult<std::unique_ptr<ByteWriter>>> open_for_write(const udp::endpoint& peer,
                                                                           const std::string& path,
                                                                           std::optional<std::uint64_t> size) {
        co_await lock();
        Unlock unlock{this};
        co_return co_await handler_->open_for_write(peer, path, size);
    }

private:
    struct Unlock {
        HandlerSlot* slot;
        ~Unlock() {
            // Takes the one message out of the channel. If another open is waiting to send, its
            // message moves into the freed place and that task resumes as the new holder. The
            // receive can't block, which a destructor needs, as it can't co_await.
            slot->lock_.try_receive([](boost::system::error_code) {});
        }
    };

    // A full channel is a held lock; a sender waits until it drains.
    asio::awaitable<void> lock() {
        // With room for one message, the first send completes at once and the second waits. If A
        // holds the lock and B calls, B stays suspended until A's guard drains the channel.
        co_await lock_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    }

    std::shared_ptr<RequestHandler> handler_;
    asio::experimental::channel<void(boost::system::error_code)> lock_;
};

namespace {

// What a request task needs, held by value or shared pointer, so that the task doesn't reach back
// into the service object.
struct RequestContext {
    asio::any_io_executor executor;           // the service's strand
    asio::any_io_executor transfer_executor;  // where the transfer runs
    std::shared_ptr<const std::atomic<std::size_t>> loop_transfers;  // how many run there now
    udp::endpoint peer;
    RwReq request;
    ServiceSettings settings;
    asio::ip::address local_ip;
    std::shared_ptr<HandlerSlot> handler;
};

// Takes the transfer by value so that the coroutine frame owns it. The frame belongs to the
// spawned coroutine on the transfer's executor, which is what ties the release to that loop.
template <typename Transfer>
asio::awaitable<void> run_owned(std::unique_ptr<Transfer> transfer) {
    co_await transfer->run();
}

// Runs the transfer on its own executor and resumes the request task on the
// strand when it ends. The transfer is released over there, on the loop that
// serves its socket and timer, never from another thread.
template <typename Transfer>
asio::awaitable<void> run_transfer(const asio::any_io_executor& executor, std::unique_ptr<Transfer> transfer) {
    // Waiting with use_awaitable suspends the request task without blocking the strand, and an
    // exception from the transfer is rethrown here, in the request task.
    co_await asio::co_spawn(executor, run_owned(std::move(transfer)), asio::use_awaitable);
}

// Gives an error just for what fails before the transfer runs: the open or the creation of the
// transfer. Once it has run, the result is empty whatever its outcome. The context may be a
// reference because the caller's frame holds it throughout the await.
asio::awaitable<std::optional<ServerError>> start_read(const RequestContext& context) {
    auto opened = co_await context.handler->open_for_read(context.peer, context.request.filename);
    if (!opened) co_return ServerError::from_packet(opened.error());
    // The reader moves into the transfer, so from here on the transfer decides how long the file
    // stays open.
    auto transfer = ReadTransfer::create(context.transfer_executor, std::move(opened->reader), opened->size,
                                         context.peer, context.request, context.settings, context.local_ip,
                                         context.loop_transfers);
    if (!transfer) co_return transfer.error();
    co_await run_transfer(context.transfer_executor, std::move(*transfer));
    co_return std::nullopt;
}

asio::awaitable<std::optional<ServerError>> start_write(const RequestContext& context) {
    // The size the client announced, if any, goes to the handler together with the name, before a
    // socket is made.
    auto opened = co_await context.handler->open_for_write(context.peer, context.request.filename,
                                                           context.request.opts.transfer_size);
    if (!opened) co_return ServerError::from_packet(opened.error());
    auto transfer = WriteTransfer::create(context.transfer_executor, std::move(*opened), context.peer,
                                          context.request, context.settings, context.local_ip);
    if (!transfer) co_return transfer.error();
    co_await run_transfer(context.transfer_executor, std::move(*transfer));
    co_return std::nullopt;
}

// Logs the failure and sends the peer one ERROR from the strand. A failure to send it is logged
// too and goes no further.
asio::awaitable<void> report_failure(const RequestContext& context, const ServerError& error) {
    const std::string peer = endpoint_text(context.peer);
    PXE_LOG_ERROR(log_target, "Request failed (peer: {}, error: {}", peer, error.display());
    if (auto failed = co_await send_error_reply(context.executor, error, context.peer, context.local_ip)) {
        PXE_LOG_ERROR(log_target, "Failed to send error to peer {}: {}", peer, failed->display());
    }
}

// The context is taken by value because accept() returns while the task may still be running. Both
// guards live until the failure has been reported, so the peer keeps its place in the set and
// ignores no cleanup while the ERROR is on its way.
asio::awaitable<void> run_read_request(RequestContext context, std::shared_ptr<ActivePeers> peers,
                                       std::shared_ptr<TransferLoops> loops, std::size_t loop) {
    PeerSlot slot(std::move(peers), context.peer);
    LoopSlot loop_slot(std::move(loops), loop);
    if (auto failure = co_await start_read(context)) co_await report_failure(context, *failure);
}

asio::awaitable<void> run_write_request(RequestContext context, std::shared_ptr<ActivePeers> peers,
                                        std::shared_ptr<TransferLoops> loops, std::size_t loop) {
    PeerSlot slot(std::move(peers), context.peer);
    LoopSlot loop_slot(std::move(loops), loop);
    if (auto failure = co_await start_write(context)) co_await report_failure(context, *failure);
}

}  // namespace

// Members are initialised in the order of their declaration, so strand_ is ready when the
// handler's lock is built on it.
TftpService::TftpService(asio::strand<asio::any_io_executor> strand, udp::socket socket,
                         std::shared_ptr<RequestHandler> handler, ServiceSettings settings, asio::ip::address local_ip,
                         std::vector<asio::any_io_executor> transfer_executors)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      handler_(std::make_shared<HandlerSlot>(strand_, std::move(handler))),
      active_peers_(std::make_shared<ActivePeers>()),
      transfer_loops_(std::make_shared<TransferLoops>(std::move(transfer_executors))),
      settings_(settings),
      local_ip_(local_ip) {}

TftpService::~TftpService() = default;

udp::endpoint TftpService::local_endpoint() const {
    // With the error code given, a failed query yields a default endpoint instead of an exception.
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
}

asio::awaitable<ServerError> TftpService::serve() {
    std::array<std::uint8_t, request_buffer_bytes> buffer{};
    for (;;) {
        udp::endpoint peer;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), peer,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (is_datagram_error(ec)) continue;
            co_return ServerError::from_io(ec);
        }
        auto packet = decode_tftp_packet(std::span(buffer).first(n));
        // Undecodable datagrams and packets other than read or write requests are dropped without
        // an answer.
        if (!packet || !(std::holds_alternative<Rrq>(*packet) || std::holds_alternative<Wrq>(*packet))) continue;
        // A client that resends its request while the first is still being served would otherwise
        // start a second transfer to the same port.
        if (active_peers_->contains(peer)) continue;
        // With 50 peers in the set, the 51st request is refused. Its peer isn't inserted, so it
        // can ask again later. The loop waits for the ERROR to be sent before it receives again.
        if (active_peers_->size() >= max_active_transfers) {
            PXE_LOG_WARN(log_target, "Too many transfers, request refused (peer: {})", endpoint_text(peer));
            const ServerError too_many = ServerError::from_packet(TftpErrorCode::msg("Too many transfers"));
            co_await send_error_reply(strand_, too_many, peer, local_ip_);
            continue;
        }
        // Nothing suspends between the checks above and the insert in accept(), so no other task
        // on the strand can change the set in between.
        accept(peer, std::move(*packet));
    }
}

// Must run on the strand with a peer that isn't in the set yet. Peer and loop are booked here
// rather than in the task, so the next datagram already sees them.
void TftpService::accept(const udp::endpoint& peer, TftpPacket&& request) {
    active_peers_->insert(peer);
    const bool read = std::holds_alternative<Rrq>(request);
    RwReq req = read ? std::move(std::get<Rrq>(request).req) : std::move(std::get<Wrq>(request).req);
    PXE_LOG_DEBUG(log_target, "{} recieved (peer: {}, req: {})", read ? "RRQ" : "WRQ", endpoint_text(peer),
                  debug_string(req));
    const std::size_t loop = transfer_loops_->take();
    RequestContext context{strand_, transfer_loops_->executor(loop), transfer_loops_->running(loop), peer,
                           std::move(req), settings_, local_ip_, handler_};
    // Calling the coroutine function just builds its frame; the body starts once co_spawn runs it.
    auto task = read ? run_read_request(std::move(context), active_peers_, transfer_loops_, loop)
                     : run_write_request(std::move(context), active_peers_, transfer_loops_, loop);
    // An exception that leaves the task arrives here and is logged, so one failed request doesn't
    // end the receive loop. The peer is captured by copy because the reference may be gone by
    // then.
    asio::co_spawn(strand_, std::move(task), [peer](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            PXE_LOG_ERROR(log_target, "Request task failed (peer: {}): {}", endpoint_text(peer), e.what());
        }
    });
}

asio::awaitable<std::optional<ServerError>> send_error_reply(const asio::any_io_executor& executor,
                                                             const ServerError& error, const udp::endpoint& peer,
                                                             const asio::ip::address& local_ip) {
    // The socket lives in this coroutine's frame and closes when it ends, after the one send.
    auto socket = bind_transfer_socket(executor, local_ip);
    if (!socket) co_return socket.error();
    if (auto sent = co_await send_error_to_peer(*socket, peer, error); !sent) {
        co_return ServerError::from_io(sent.error());
    }
    co_return std::nullopt;
}

void run_tftp_server(const std::string& tftp_home) {
    // Declared before the handler and the service, the loops and the file pool are destroyed after
    // them.
    asio::io_context io(1);
    TransferThreads transfers(TransferThreads::default_count());
    asio::thread_pool files(file_pool_threads);
    auto handler = DirectoryHandler::create(platform::path_from_utf8(tftp_home), DirectoryHandler::Mode::ReadOnly, files);
    // The next statement dereferences the handler, so this relies on fatal_stop not returning; the
    // check on the service does too.
    if (!handler) fatal_stop("Can't set TFTP home", handler.error().debug());
    auto service = TftpServiceBuilder(*handler).transfer_executors(transfers.executors()).build(io.get_executor());
    if (!service) fatal_stop("Can't create TFTP server", service.error().debug());
    // The coroutine works on the service object in this function's frame, which stays valid
    // because io.run() blocks below. serve() ends just with an error or an exception, so both ways
    // out are fatal.
    asio::co_spawn(service->executor(), service->serve(), [](std::exception_ptr error, ServerError result) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                fatal_stop("Can't start TFTP server", e.what());
            }
        }
        fatal_stop("Can't start TFTP server", result.debug());
    });
    // This thread alone runs the receive loop and the request tasks; transfers run on their own
    // threads.
    io.run();
    fatal_stop("Can't start TFTP server", "the server stopped");
}

}  // namespace kalvero_pxe::tftp
