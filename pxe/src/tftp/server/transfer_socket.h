// What read and write transfers share: their own socket bound to the
// server's address with a port the system picks, the receive of one
// datagram from the transfer's peer and the ERROR that ends a transfer.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tftp/error.h"
#include "tftp/utils.h"

namespace kalvero_pxe::tftp {

// A UDP socket bound to local_ip with port 0; Bind on failure.
boost::system::result<boost::asio::ip::udp::socket, ServerError> bind_transfer_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address& local_ip);

// Receives until a datagram from peer (address and port) arrives and gives
// its length; datagrams of anyone else are dropped without an answer.
boost::asio::awaitable<IoResult<std::size_t>> receive_from_peer(boost::asio::ip::udp::socket& socket,
                                                                const boost::asio::ip::udp::endpoint& peer,
                                                                std::span<std::uint8_t> buffer);

// Sends one datagram to peer.
boost::asio::awaitable<IoResult<void>> send_to_peer(boost::asio::ip::udp::socket& socket,
                                                    const boost::asio::ip::udp::endpoint& peer,
                                                    std::span<const std::uint8_t> bytes);

// Sends peer the ERROR packet that tells it of error, once: the peer learns
// nothing more if it is lost.
boost::asio::awaitable<IoResult<void>> send_error_to_peer(boost::asio::ip::udp::socket& socket,
                                                          const boost::asio::ip::udp::endpoint& peer,
                                                          const ServerError& error);

}  // namespace kalvero_pxe::tftp
