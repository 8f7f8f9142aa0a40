/*
 * Holds the socket steps that transfers and error replies share: bind a fresh socket, receive from
 * one peer, send one datagram and send an ERROR. Failures come back as values, not exceptions,
 * because the calls take an error code or as_tuple. None of the waits has a time limit of its own;
 * a caller that needs one wraps the call.
 */
#include "tftp/server/transfer_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system.h"
#include "tftp/packet.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using asio::ip::udp;

boost::system::result<udp::socket, ServerError> bind_transfer_socket(const asio::any_io_executor& executor,
                                                                     const asio::ip::address& local_ip) {
    udp::socket socket(executor);
    const udp::endpoint local(local_ip, 0);
    boost::system::error_code ec;
    // Each step runs if the ones before it succeeded, so ec keeps the first failure. On an error
    // return the socket's destructor closes it.
    socket.open(local.protocol(), ec);
    if (!ec) ec = platform::prepare_udp_socket(socket);
    if (!ec) socket.bind(local, ec);
    if (ec) return ServerError::from_bind(ec);
    return socket;
}

asio::awaitable<IoResult<std::size_t>> receive_from_peer(udp::socket& socket, const udp::endpoint& peer,
                                                         std::span<std::uint8_t> buffer) {
    // A stranger's datagram may overwrite the buffer, but the next receive fills it again; the
    // contents count just after a successful return, up to the length given.
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        if (sender == peer) co_return n;
    }
}

asio::awaitable<IoResult<void>> send_to_peer(udp::socket& socket, const udp::endpoint& peer,
                                             std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), peer,
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> send_error_to_peer(udp::socket& socket, const udp::endpoint& peer,
                                                   const ServerError& error) {
    // The packet lives in this frame, and awaiting the send here keeps its bytes valid until the
    // send is done.
    std::vector<std::uint8_t> packet;
    encode_tftp_packet(Error{error_code_from_server_error(error)}, packet);
    co_return co_await send_to_peer(socket, peer, packet);
}

}  // namespace kalvero_pxe::tftp
