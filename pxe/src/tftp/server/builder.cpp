#include "tftp/server/builder.h"

#include <boost/asio/ip/address.hpp>

#include "platform/system.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

udp::endpoint default_bind() {
    // "0.0.0.0:69": every interface, the TFTP port.
    return {asio::ip::make_address("0.0.0.0"), 69};
}

}  // namespace

TftpServiceBuilder::TftpServiceBuilder(std::shared_ptr<RequestHandler> handler)
    : handler_(std::move(handler)), bind_(default_bind()) {}

TftpServiceBuilder& TftpServiceBuilder::bind(const udp::endpoint& endpoint) {
    bind_ = endpoint;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::socket(udp::socket socket) {
    socket_.emplace(std::move(socket));
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::timeout(std::chrono::steady_clock::duration timeout) {
    settings_.timeout = timeout;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::block_size_limit(std::uint16_t limit) {
    settings_.block_size_limit = limit;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::max_send_retries(std::uint32_t retries) {
    settings_.max_send_retries = retries;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::ignore_client_timeout() {
    settings_.ignore_client_timeout = true;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::ignore_client_block_size() {
    settings_.ignore_client_block_size = true;
    return *this;
}

TftpServiceBuilder& TftpServiceBuilder::transfer_executors(std::vector<asio::any_io_executor> executors) {
    transfer_executors_ = std::move(executors);
    return *this;
}

boost::system::result<TftpService, ServerError> TftpServiceBuilder::build(const asio::any_io_executor& executor) {
    auto strand = asio::make_strand(executor);
    udp::socket socket(strand);
    boost::system::error_code ec;
    if (socket_) {
        // A socket bound elsewhere joins the service's strand.
        auto protocol = socket_->local_endpoint(ec).protocol();
        if (ec) return ServerError::from_io(ec);
        socket.assign(protocol, socket_->release(), ec);
        socket_.reset();
        if (ec) return ServerError::from_bind(ec);
    } else {
        socket.open(bind_.protocol(), ec);
        if (!ec) ec = platform::prepare_udp_socket(socket);
        if (!ec) socket.bind(bind_, ec);
        if (ec) return ServerError::from_bind(ec);
    }
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) return ServerError::from_io(ec);
    std::vector<asio::any_io_executor> transfers = transfer_executors_;
    if (transfers.empty()) transfers.emplace_back(strand);
    return TftpService(strand, std::move(socket), handler_, settings_, local.address(), std::move(transfers));
}

}  // namespace kalvero_pxe::tftp
