// One write transfer: answers with the OACK or ACK 0, then takes the DATA
// packets in lock step, acknowledging each before writing it, until a short
// block ends the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tftp/error.h"
#include "tftp/packet.h"
#include "tftp/server/handler.h"
#include "tftp/server/settings.h"

namespace kalvero_pxe::tftp {

class WriteTransfer {
public:
    static boost::system::result<std::unique_ptr<WriteTransfer>, ServerError> create(
        const boost::asio::any_io_executor& executor, std::unique_ptr<ByteWriter> writer,
        const boost::asio::ip::udp::endpoint& peer, const RwReq& request, const ServiceSettings& settings,
        const boost::asio::ip::address& local_ip);

    // Receives the whole file; failures are told to the peer and the log.
    boost::asio::awaitable<void> run();

private:
    struct Stop {
        ServerError error;
        bool tell_peer = true;
    };
    // The data of the awaited block, or the error the peer sent instead.
    struct Received {
        std::size_t data_bytes = 0;
        std::optional<TftpErrorCode> peer_error;
    };

    WriteTransfer(boost::asio::ip::udp::socket socket, std::unique_ptr<ByteWriter> writer,
                  const boost::asio::ip::udp::endpoint& peer, std::uint16_t block_size,
                  std::chrono::steady_clock::duration timeout, std::uint32_t max_send_retries, Opts oack);

    boost::asio::awaitable<std::optional<Stop>> receive_file();
    boost::asio::awaitable<IoResult<Received>> wait_for_data(std::uint16_t block);

    boost::asio::ip::udp::socket socket_;
    std::unique_ptr<ByteWriter> writer_;
    boost::asio::ip::udp::endpoint peer_;
    std::string peer_text_;
    std::uint16_t block_size_;
    std::chrono::steady_clock::duration timeout_;
    std::uint32_t max_send_retries_;
    std::optional<Opts> pending_oack_;
    std::vector<std::uint8_t> last_packet_;     // resent on time-out
    std::vector<std::uint8_t> receive_buffer_;  // block size + 4
};

}  // namespace kalvero_pxe::tftp
