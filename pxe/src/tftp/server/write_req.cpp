/*
 * Receives a file from a client in lock step: answer the request, wait for the next numbered
 * block, acknowledge it, hand its bytes to the writer, and repeat until a short block ends the
 * file. The packet sent last is kept so that a time-out can resend it. One receive buffer serves
 * every block, so a block must be written before the next wait.
 */
#include "tftp/server/write_req.h"

#include "logging.h"
#include "tftp/server/negotiate.h"
#include "tftp/server/transfer_socket.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* log_target = "kalvero_pxe::tftp::server::write_req";
// The opcode and the block number of a DATA packet, two bytes each; the file's bytes start after
// them.
constexpr std::size_t data_header_bytes = 4;

}  // namespace

boost::system::result<std::unique_ptr<WriteTransfer>, ServerError> WriteTransfer::create(
    const asio::any_io_executor& executor, std::unique_ptr<ByteWriter> writer, const udp::endpoint& peer,
    const RwReq& request, const ServiceSettings& settings, const asio::ip::address& local_ip) {
    // The announced size is echoed whatever it is; the handler already gave
    // the file that length.
    const Negotiated negotiated = negotiate_options(request.opts, settings, request.opts.transfer_size);
    // The socket is bound before the transfer exists, so a failure here goes back to the caller,
    // which still has to tell the peer.
    auto socket = bind_transfer_socket(executor, local_ip);
    if (!socket) return socket.error();
    return std::unique_ptr<WriteTransfer>(new WriteTransfer(std::move(*socket), std::move(writer), peer,
                                                            negotiated.block_size, negotiated.timeout,
                                                            settings.max_send_retries, negotiated.oack));
}

WriteTransfer::WriteTransfer(udp::socket socket, std::unique_ptr<ByteWriter> writer, const udp::endpoint& peer,
                             std::uint16_t block_size, std::chrono::steady_clock::duration timeout,
                             std::uint32_t max_send_retries, Opts oack)
    : socket_(std::move(socket)),
      writer_(std::move(writer)),
      peer_(peer),
      peer_text_(endpoint_text(peer)),
      block_size_(block_size),
      timeout_(timeout),
      max_send_retries_(max_send_retries) {
    // Without accepted options there is nothing to confirm, and the transfer opens with a plain
    // ACK instead.
    if (!oack.empty()) pending_oack_ = oack;
    // Room for one full packet: a block size of 512 needs 516 bytes.
    receive_buffer_.resize(data_header_bytes + block_size_);
}

// An empty result means the file arrived whole. Otherwise the peer gets one ERROR, unless it ended
// the transfer with an ERROR itself, which isn't answered.
asio::awaitable<void> WriteTransfer::run() {
    auto stop = co_await receive_file();
    if (!stop) co_return;
    PXE_LOG_TRACE(log_target, "WRQ request failed (peer: {}, error: {}", peer_text_, stop->error.display());
    if (!stop->tell_peer) co_return;
    co_await send_error_to_peer(socket_, peer_, stop->error);
}

asio::awaitable<std::optional<WriteTransfer::Stop>> WriteTransfer::receive_file() {
    if (pending_oack_) {
        encode_tftp_packet(OAck{*pending_oack_}, last_packet_);
        pending_oack_.reset();
    } else {
        // ACK 0 accepts a write request that has no options to confirm; the client then sends
        // block 1.
        encode_tftp_packet(Ack{0}, last_packet_);
    }
    if (auto sent = co_await send_to_peer(socket_, peer_, last_packet_); !sent) {
        co_return Stop{ServerError::from_io(sent.error())};
    }

    std::uint16_t block = 0;
    for (;;) {
        ++block;  // wraps to 0 after 65535
        std::optional<Received> received;
        // With a limit of 100 there are up to 101 waits for a block. The 64-bit counter can pass
        // the largest 32-bit limit, where a 32-bit one would wrap and never end the loop.
        for (std::uint64_t attempt = 0; attempt <= max_send_retries_ && !received; ++attempt) {
            // The time-out spans the whole wait, so unrelated or repeated packets dropped inside
            // it don't start the clock again.
            auto got = co_await with_timeout(timeout_, wait_for_data(block));
            if (got) {
                received = *got;
                break;
            }
            // A time-out alone leads to a resend; other errors mean the socket failed and end the
            // transfer.
            if (!is_timeout(got.error())) co_return Stop{ServerError::from_io(got.error())};
            if (auto sent = co_await send_to_peer(socket_, peer_, last_packet_); !sent) {
                co_return Stop{ServerError::from_io(sent.error())};
            }
        }
        if (!received) co_return Stop{ServerError::max_send_retries(peer_, block)};
        if (received->peer_error) co_return Stop{ServerError::from_packet(*received->peer_error), false};

        // From here on a time-out resends this ACK instead of the previous packet.
        last_packet_.clear();
        encode_tftp_packet(Ack{block}, last_packet_);
        if (auto sent = co_await send_to_peer(socket_, peer_, last_packet_); !sent) {
            co_return Stop{ServerError::from_io(sent.error())};
        }
        // A view into the receive buffer, valid until the next wait overwrites it; the write below
        // is awaited first.
        const auto data = std::span(receive_buffer_).subspan(data_header_bytes, received->data_bytes);
        if (auto written = co_await writer_->write_all(data); !written) {
            co_return Stop{ServerError::from_io(written.error())};
        }
        // A block shorter than the block size is the last. With 512-byte blocks, 1000 bytes come
        // as 512 and 488, while 1024 bytes come as 512, 512 and an empty block that ends the file.
        if (received->data_bytes < block_size_) co_return std::nullopt;
    }
}

// Gives either the length of the expected block, whose bytes stay in the receive buffer, or the
// peer's ERROR code as a normal result, so that the caller can tell it from a socket failure.
// Undecodable packets and other block numbers are skipped.
asio::awaitable<IoResult<WriteTransfer::Received>> WriteTransfer::wait_for_data(std::uint16_t block) {
    for (;;) {
        auto n = co_await receive_from_peer(socket_, peer_, receive_buffer_);
        if (!n) co_return n.error();
        auto packet = decode_tftp_packet(std::span(receive_buffer_).first(*n));
        if (!packet) continue;
        if (const auto* data = std::get_if<Data>(&*packet); data && data->block == block) {
            co_return Received{data->data.size(), std::nullopt};
        }
        if (const auto* error = std::get_if<Error>(&*packet)) co_return Received{0, error->code};
        // A repeat of the previous block means our ACK was lost; the resend
        // after the time-out answers it.
    }
}

}  // namespace kalvero_pxe::tftp
