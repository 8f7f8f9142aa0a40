#include "tftp/server/read_req.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.h"
#include "tftp/server/negotiate.h"
#include "tftp/server/transfer_socket.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* log_target = "kalvero_pxe::tftp::server::read_req";
constexpr std::size_t data_header_bytes = 4;

}  // namespace

boost::system::result<std::unique_ptr<ReadTransfer>, ServerError> ReadTransfer::create(
    const asio::any_io_executor& executor, std::unique_ptr<ByteReader> reader, std::optional<std::uint64_t> file_size,
    const udp::endpoint& peer, const RwReq& request, const ServiceSettings& settings, const asio::ip::address& local_ip,
    std::shared_ptr<const std::atomic<std::size_t>> loop_transfers) {
    // Only a "tsize" of 0 asks for the size; any other value is the peer's
    // own business in a read.
    std::optional<std::uint64_t> tsize;
    if (request.opts.transfer_size == std::uint64_t{0}) tsize = file_size;
    const Negotiated negotiated = negotiate_options(request.opts, settings, tsize);
    auto socket = bind_transfer_socket(executor, local_ip);
    if (!socket) return socket.error();
    return std::unique_ptr<ReadTransfer>(new ReadTransfer(std::move(*socket), std::move(reader), peer,
                                                          negotiated.block_size, negotiated.timeout,
                                                          settings.max_send_retries, negotiated.oack,
                                                          std::move(loop_transfers)));
}

ReadTransfer::ReadTransfer(udp::socket socket, std::unique_ptr<ByteReader> reader, const udp::endpoint& peer,
                           std::uint16_t block_size, std::chrono::steady_clock::duration timeout,
                           std::uint32_t max_send_retries, Opts oack,
                           std::shared_ptr<const std::atomic<std::size_t>> loop_transfers)
    : socket_(std::move(socket)),
      reader_(std::move(reader)),
      peer_(peer),
      peer_text_(endpoint_text(peer)),
      block_size_(block_size),
      timeout_(timeout),
      max_send_retries_(max_send_retries),
      timer_(socket_.get_executor()),
      deadline_(std::make_shared<AckDeadline>()),
      loop_transfers_(std::move(loop_transfers)),
      log_(logging::logger(log_target)) {
    if (!oack.empty()) pending_oack_ = oack;
    buffer_.resize(data_header_bytes + block_size_);
    // Sends are tried at once and only wait for the socket when its buffer
    // is full, so a packet costs one system call.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

ReadTransfer::~ReadTransfer() {
    // The timer's handler may still come, with the timer cancelled below.
    deadline_->alive = false;
}

asio::awaitable<void> ReadTransfer::run() {
    auto stop = co_await send_file();
    if (!stop) {
        PXE_LOG_TO(log_, trace, "RRQ request served (peer: {})", peer_text_);
        co_return;
    }
    PXE_LOG_TO(log_, trace, "RRQ request failed (peer: {}, error: {})", peer_text_, stop->error.display());
    if (!stop->tell_peer) co_return;
    co_await send_error_to_peer(socket_, peer_, stop->error);
}

asio::awaitable<std::optional<ReadTransfer::Stop>> ReadTransfer::send_file() {
    std::uint16_t block = 0;
    for (;;) {
        ++block;  // wraps to 0 after 65535, as clients expect
        buffer_[0] = 0;
        buffer_[1] = 3;
        buffer_[2] = static_cast<std::uint8_t>(block >> 8);
        buffer_[3] = static_cast<std::uint8_t>(block & 0xff);
        auto filled = co_await fill_block();
        if (!filled) co_return Stop{ServerError::from_io(filled.error())};
        const bool last = *filled < block_size_;

        // The OACK waits for the first block so that a file that cannot be
        // read is answered with ERROR alone.
        if (pending_oack_) {
            const Opts opts = *pending_oack_;
            pending_oack_.reset();
            PXE_LOG_TO(log_, trace, "RRQ OACK (peer: {}, opts: {}", peer_text_, debug_string(opts));
            std::vector<std::uint8_t> oack;
            encode_tftp_packet(OAck{opts}, oack);
            if (auto stop = co_await send_until_acked(oack, 0)) co_return stop;
        }
        if (auto stop = co_await send_until_acked(std::span(buffer_).first(data_header_bytes + *filled), block)) {
            co_return stop;
        }
        if (last) co_return std::nullopt;
    }
}

// Fills the block completely unless the file ends: short reads never make a
// short DATA before the end.
asio::awaitable<IoResult<std::size_t>> ReadTransfer::fill_block() {
    std::size_t filled = 0;
    while (filled < block_size_) {
        auto n = co_await reader_->read(std::span(buffer_).subspan(data_header_bytes + filled, block_size_ - filled));
        if (!n) co_return n.error();
        if (*n == 0) break;
        filled += *n;
    }
    co_return filled;
}

asio::awaitable<std::optional<ReadTransfer::Stop>> ReadTransfer::send_until_acked(std::span<const std::uint8_t> packet,
                                                                                  std::uint16_t block) {
    for (std::uint64_t attempt = 0; attempt <= max_send_retries_; ++attempt) {
        if (auto sent = co_await send(packet); !sent) {
            co_return Stop{ServerError::from_io(sent.error())};
        }
        auto acked = co_await wait_for_ack(block);
        if (acked) {
            if (*acked) {
                // The peer gave up; resending to it would only be ignored.
                co_return Stop{ServerError::from_packet(**acked), false};
            }
            PXE_LOG_TO(log_, trace, "RRQ (peer: {}, block_id: {}) - Received ACK", peer_text_, block);
            co_return std::nullopt;
        }
        if (!is_timeout(acked.error())) co_return Stop{ServerError::from_io(acked.error())};
        PXE_LOG_TO(log_, trace, "RRQ (peer: {}, block_id: {}) - Timeout", peer_text_, block);
    }
    co_return Stop{ServerError::max_send_retries(peer_, block)};
}

asio::awaitable<IoResult<void>> ReadTransfer::send(std::span<const std::uint8_t> packet) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), peer_, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::size_t sent = 0;
        std::tie(ec, sent) = co_await socket_.async_send_to(asio::buffer(packet.data(), packet.size()), peer_,
                                                            asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return ec;
    co_return IoResult<void>{};
}

void ReadTransfer::arm_timer() {
    deadline_->armed = true;
    timer_.expires_at(deadline_->at);
    timer_.async_wait([this, state = deadline_](const boost::system::error_code& ec) {
        state->armed = false;
        // Cancelled: the transfer is gone, and this with it.
        if (ec || !state->alive || !state->waiting) return;
        if (std::chrono::steady_clock::now() < state->at) {
            arm_timer();
            return;
        }
        state->timed_out = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    });
}

bool ReadTransfer::poll_until(std::chrono::steady_clock::time_point until, udp::endpoint& sender, std::size_t& bytes,
                              boost::system::error_code& error) {
    // The socket does not block (see the constructor): each try returns at
    // once.
    do {
        bytes = socket_.receive_from(asio::buffer(ack_buffer_), sender, 0, error);
        if (error != asio::error::would_block && error != asio::error::try_again) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

asio::awaitable<IoResult<std::optional<TftpErrorCode>>> ReadTransfer::wait_for_ack(std::uint16_t block) {
    // The deadline covers the whole wait, so ignored datagrams do not
    // lengthen it.
    AckDeadline& deadline = *deadline_;
    const auto start = std::chrono::steady_clock::now();
    deadline.at = start + timeout_;
    deadline.waiting = true;
    deadline.timed_out = false;
    if (!deadline.armed) arm_timer();
    struct EndWait {
        AckDeadline& deadline;
        ~EndWait() { deadline.waiting = false; }
    } end_wait{deadline};

    // Polling holds the thread, so only a transfer alone on it polls. The
    // poll time covers the whole wait too.
    const bool alone = loop_transfers_ && loop_transfers_->load(std::memory_order_relaxed) <= 1;
    bool polling = alone && spin_.begin_wait();
    const auto poll_end = start + ack_poll_time;
    for (;;) {
        if (deadline.timed_out) co_return boost::system::error_code(asio::error::timed_out);
        udp::endpoint sender;
        boost::system::error_code ec;
        std::size_t n = 0;
        bool received = false;
        if (polling) {
            received = poll_until(poll_end, sender, n, ec);
            if (received) {
                spin_.caught();
            } else {
                spin_.missed();
            }
            polling = received;
        }
        if (!received) {
            std::tie(ec, n) = co_await socket_.async_receive_from(asio::buffer(ack_buffer_), sender,
                                                                  asio::as_tuple(asio::use_awaitable));
        }
        if (ec == asio::error::operation_aborted && deadline.timed_out) {
            co_return boost::system::error_code(asio::error::timed_out);
        }
        if (ec) co_return ec;
        // Anyone but the peer gets no answer at all.
        if (sender != peer_) continue;
        auto packet = decode_tftp_packet(std::span(ack_buffer_).first(n));
        if (!packet) continue;
        if (const auto* ack = std::get_if<Ack>(&*packet); ack && ack->block == block) {
            co_return std::optional<TftpErrorCode>{};
        }
        if (const auto* error = std::get_if<Error>(&*packet)) co_return std::optional(error->code);
        // A duplicate ACK of an earlier block, or anything else: only the
        // time-out resends.
    }
}

}  // namespace kalvero_pxe::tftp
