#include "dhcp_server.h"

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <thread>

#include "logging.h"
#include "platform/system.h"

namespace kalvero_pxe {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* log_target = "kalvero_pxe::dhcp_server";
// A receive error that repeats (a broken socket) must not spin the thread
// and flood the log; one datagram's error costs only this pause.
constexpr auto receive_error_pause = std::chrono::milliseconds(100);

std::optional<std::string> open_socket(udp::socket& socket, std::uint16_t port) {
    boost::system::error_code error;
    if (socket.open(udp::v4(), error); error) {
        return "Can't open DHCP socket: " + platform::error_text(error);
    }
    if (error = platform::prepare_udp_socket(socket); error) {
        return "Can't set up DHCP socket: " + platform::error_text(error);
    }
    if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), error); error) {
        return "Can't bind DHCP socket to 0.0.0.0:" + std::to_string(port) + ": " +
               platform::error_text(error);
    }
    if (socket.set_option(asio::socket_base::broadcast(true), error); error) {
        return "Can't allow broadcast on DHCP socket: " + platform::error_text(error);
    }
    return std::nullopt;
}

}  // namespace

void run_dhcp_server(dhcp::DhcpContext context) {
    PXE_LOG_INFO(log_target, "Start DHCP server on 0.0.0.0:{}", context.port);
    asio::io_context io;
    udp::socket socket(io);
    if (auto failure = open_socket(socket, context.port)) {
        platform::write_error_line(*failure);
        return;
    }
    std::array<std::uint8_t, dhcp::max_datagram_bytes> buffer{};
    for (;;) {
        boost::system::error_code error;
        std::size_t received = socket.receive_from(asio::buffer(buffer), context.peer, 0, error);
        if (error) {
            PXE_LOG_ERROR(log_target, "DHCP receive error: {}", platform::error_text(error));
            if (error != asio::error::message_size) {
                std::this_thread::sleep_for(receive_error_pause);
            }
            continue;
        }
        auto reply = dhcp::handle_datagram(context, std::span(buffer.data(), received));
        if (!reply) {
            continue;
        }
        socket.send_to(asio::buffer(reply->datagram), reply->destination, 0, error);
        if (error) {
            PXE_LOG_ERROR(log_target, "DHCP send error: {}", platform::error_text(error));
        }
    }
}

}  // namespace kalvero_pxe
