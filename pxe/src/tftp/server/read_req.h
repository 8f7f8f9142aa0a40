// One read transfer: negotiates the request's options, sends the OACK when
// any was accepted, then the file block by block in lock step, each packet
// resent on time-out until its ACK arrives.
//
// A transfer runs on one executor whose handlers run one at a time (its
// socket's), and is destroyed there. While it is the only transfer of its
// executor it polls for each ACK for a short while before it sleeps (see
// AckSpin); beside others it never holds the thread that way.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tftp/error.h"
#include "tftp/packet.h"
#include "tftp/server/ack_spin.h"
#include "tftp/server/handler.h"
#include "tftp/server/settings.h"

namespace spdlog {
class logger;
}

namespace kalvero_pxe::tftp {

class ReadTransfer {
public:
    // Bind when the transfer's socket cannot be bound. loop_transfers counts
    // the transfers on executor, this one included; without it the transfer
    // never polls.
    static boost::system::result<std::unique_ptr<ReadTransfer>, ServerError> create(
        const boost::asio::any_io_executor& executor, std::unique_ptr<ByteReader> reader,
        std::optional<std::uint64_t> file_size, const boost::asio::ip::udp::endpoint& peer, const RwReq& request,
        const ServiceSettings& settings, const boost::asio::ip::address& local_ip,
        std::shared_ptr<const std::atomic<std::size_t>> loop_transfers);

    ReadTransfer(const ReadTransfer&) = delete;
    ReadTransfer& operator=(const ReadTransfer&) = delete;
    ~ReadTransfer();

    // Sends the whole file. Failures are told to the peer (one ERROR) and to
    // the log here; nothing is thrown or returned.
    boost::asio::awaitable<void> run();

private:
    // Why a transfer stopped early. A peer that sent ERROR has given up on
    // the transfer already and is not answered.
    struct Stop {
        ServerError error;
        bool tell_peer = true;
    };

    ReadTransfer(boost::asio::ip::udp::socket socket, std::unique_ptr<ByteReader> reader,
                 const boost::asio::ip::udp::endpoint& peer, std::uint16_t block_size,
                 std::chrono::steady_clock::duration timeout, std::uint32_t max_send_retries, Opts oack,
                 std::shared_ptr<const std::atomic<std::size_t>> loop_transfers);

    boost::asio::awaitable<std::optional<Stop>> send_file();
    boost::asio::awaitable<IoResult<std::size_t>> fill_block();
    boost::asio::awaitable<std::optional<Stop>> send_until_acked(std::span<const std::uint8_t> packet,
                                                                 std::uint16_t block);
    boost::asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet);
    // Nothing when the ACK came; the peer's error when it sent ERROR; the
    // error timed_out when the transfer's time-out passed first.
    boost::asio::awaitable<IoResult<std::optional<TftpErrorCode>>> wait_for_ack(std::uint16_t block);

    // The time-out of the ACK awaited now. One timer serves the whole
    // transfer: each wait only moves the deadline, and the timer, when it
    // fires before that deadline, sets itself again for it. Setting a timer
    // per packet would cost a system call per packet. The state is shared
    // with a pending timer handler, which may outlive the transfer.
    struct AckDeadline {
        std::chrono::steady_clock::time_point at;
        bool waiting = false;    // a wait_for_ack is running
        bool timed_out = false;  // the running wait passed its deadline
        bool armed = false;      // the timer has a wait pending
        bool alive = true;       // the transfer still exists
    };
    void arm_timer();
    // Receives without waiting until a datagram or an error comes or the
    // time passes; false when nothing came.
    bool poll_until(std::chrono::steady_clock::time_point until, boost::asio::ip::udp::endpoint& sender,
                    std::size_t& bytes, boost::system::error_code& error);

    boost::asio::ip::udp::socket socket_;
    std::unique_ptr<ByteReader> reader_;
    boost::asio::ip::udp::endpoint peer_;
    std::string peer_text_;
    std::uint16_t block_size_;
    std::chrono::steady_clock::duration timeout_;
    std::uint32_t max_send_retries_;
    std::optional<Opts> pending_oack_;
    std::vector<std::uint8_t> buffer_;  // block size + 4, reused for every block
    std::array<std::uint8_t, 1024> ack_buffer_{};
    boost::asio::steady_timer timer_;
    std::shared_ptr<AckDeadline> deadline_;
    std::shared_ptr<const std::atomic<std::size_t>> loop_transfers_;
    AckSpin spin_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kalvero_pxe::tftp
