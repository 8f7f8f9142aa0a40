// Builds a TftpService: the request handler, where to listen (or a socket
// the caller bound already) and the settings every transfer gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include "tftp/error.h"
#include "tftp/server/handler.h"
#include "tftp/server/server.h"
#include "tftp/server/settings.h"

namespace kalvero_pxe::tftp {

class TftpServiceBuilder {
public:
    // Listens on 0.0.0.0:69 with the default settings unless told otherwise.
    explicit TftpServiceBuilder(std::shared_ptr<RequestHandler> handler);

    TftpServiceBuilder& bind(const boost::asio::ip::udp::endpoint& endpoint);
    TftpServiceBuilder& socket(boost::asio::ip::udp::socket socket);
    TftpServiceBuilder& timeout(std::chrono::steady_clock::duration timeout);
    TftpServiceBuilder& block_size_limit(std::uint16_t limit);
    TftpServiceBuilder& max_send_retries(std::uint32_t retries);
    TftpServiceBuilder& ignore_client_timeout();
    TftpServiceBuilder& ignore_client_block_size();
    // Where transfers run, each on the executor that has the fewest at the
    // time; each executor must run its handlers one at a time (one thread,
    // or a strand). Without any, transfers run on the service's own strand.
    TftpServiceBuilder& transfer_executors(std::vector<boost::asio::any_io_executor> executors);

    // Bind when the socket cannot be bound, Io when its local address
    // cannot be read back.
    boost::system::result<TftpService, ServerError> build(const boost::asio::any_io_executor& executor);

private:
    std::shared_ptr<RequestHandler> handler_;
    boost::asio::ip::udp::endpoint bind_;
    std::optional<boost::asio::ip::udp::socket> socket_;
    ServiceSettings settings_;
    std::vector<boost::asio::any_io_executor> transfer_executors_;
};

}  // namespace kalvero_pxe::tftp
