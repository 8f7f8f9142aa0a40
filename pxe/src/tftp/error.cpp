#include "tftp/error.h"

#include <fmt/format.h>

#include "platform/system.h"

namespace kalvero_pxe::tftp {

namespace {

std::string io_debug(const boost::system::error_code& error) {
    return fmt::format("Os {{ code: {}, message: {} }}", error.value(), quoted(platform::error_text(error)));
}

}  // namespace

ServerError ServerError::from_packet(TftpErrorCode code) {
    ServerError e;
    e.kind = Packet;
    e.packet = std::move(code);
    return e;
}

ServerError ServerError::from_io(boost::system::error_code error) {
    ServerError e;
    e.kind = Io;
    e.io = error;
    return e;
}

ServerError ServerError::from_bind(boost::system::error_code error) {
    ServerError e;
    e.kind = Bind;
    e.io = error;
    return e;
}

ServerError ServerError::not_dir(std::string path) {
    ServerError e;
    e.kind = NotDir;
    e.path = std::move(path);
    return e;
}

ServerError ServerError::max_send_retries(boost::asio::ip::udp::endpoint peer, std::uint16_t block) {
    ServerError e;
    e.kind = MaxSendRetriesReached;
    e.peer = peer;
    e.block = block;
    return e;
}

std::string ServerError::display() const {
    switch (kind) {
        case InvalidPacket: return "Invalid packet";
        case Packet: return "TFTP protocol error: " + packet.debug();
        case Io: return "IO error: " + platform::error_text(io);
        case Bind: return "Failed to bind socket: " + platform::error_text(io);
        case NotDir: return "Path '" + path + "' is not a directory";
        case MaxSendRetriesReached:
            return fmt::format("Max send retries reached (peer: {},  block id: {})", endpoint_text(peer), block);
    }
    return "Invalid packet";
}

std::string ServerError::debug() const {
    switch (kind) {
        case InvalidPacket: return "InvalidPacket";
        case Packet: return "Packet(" + packet.debug() + ")";
        case Io: return "Io(" + io_debug(io) + ")";
        case Bind: return "Bind(" + io_debug(io) + ")";
        case NotDir: return "NotDir(" + quoted(path) + ")";
        case MaxSendRetriesReached:
            return fmt::format("MaxSendRetriesReached({}, {})", endpoint_text(peer), block);
    }
    return "InvalidPacket";
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
    // Asio writes a non-zero scope as "%id" already.
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
}

TftpErrorCode error_code_from_io(const boost::system::error_code& error) {
    switch (platform::classify_io_error(error)) {
        case platform::IoErrorKind::NotFound: return {TftpErrorCode::FileNotFound, {}};
        case platform::IoErrorKind::PermissionDenied: return {TftpErrorCode::PermissionDenied, {}};
        case platform::IoErrorKind::AlreadyExists: return {TftpErrorCode::FileAlreadyExists, {}};
        case platform::IoErrorKind::DiskFull: return {TftpErrorCode::DiskFull, {}};
        case platform::IoErrorKind::OtherSystem: return TftpErrorCode::msg(platform::error_text(error));
        case platform::IoErrorKind::Other: return {TftpErrorCode::UnknownError, {}};
    }
    return {TftpErrorCode::UnknownError, {}};
}

TftpErrorCode error_code_from_server_error(const ServerError& error) {
    switch (error.kind) {
        case ServerError::InvalidPacket: return {TftpErrorCode::IllegalOperation, {}};
        case ServerError::Packet: return error.packet;
        case ServerError::Io: return error_code_from_io(error.io);
        case ServerError::MaxSendRetriesReached: return TftpErrorCode::msg("Max retries reached");
        case ServerError::Bind:
        case ServerError::NotDir: return {TftpErrorCode::UnknownError, {}};
    }
    return {TftpErrorCode::UnknownError, {}};
}

}  // namespace kalvero_pxe::tftp
