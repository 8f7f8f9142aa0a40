// The error type of the whole TFTP server, and how each error is told to a
// peer. Display texts appear in log lines; debug forms in fatal start-up
// messages.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "tftp/packet.h"

namespace kalvero_pxe::tftp {

struct ServerError {
    enum Kind { InvalidPacket, Packet, Io, Bind, NotDir, MaxSendRetriesReached };

    Kind kind = InvalidPacket;
    TftpErrorCode packet;               // Packet
    boost::system::error_code io;       // Io, Bind
    std::string path;                   // NotDir
    boost::asio::ip::udp::endpoint peer;  // MaxSendRetriesReached
    std::uint16_t block = 0;            // MaxSendRetriesReached

    static ServerError invalid_packet() { return {}; }
    static ServerError from_packet(TftpErrorCode code);
    static ServerError from_io(boost::system::error_code error);
    static ServerError from_bind(boost::system::error_code error);
    static ServerError not_dir(std::string path);
    static ServerError max_send_retries(boost::asio::ip::udp::endpoint peer, std::uint16_t block);

    // "TFTP protocol error: FileNotFound", "IO error: ..." and so on.
    std::string display() const;
    // "Packet(FileNotFound)", "NotDir(\"/x\")", "InvalidPacket" ...
    std::string debug() const;
};

// a.b.c.d:port, or [v6%scope]:port.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// What a peer is told about a failed file or socket operation.
TftpErrorCode error_code_from_io(const boost::system::error_code& error);

// What a peer is told about a failed request.
TftpErrorCode error_code_from_server_error(const ServerError& error);

}  // namespace kalvero_pxe::tftp
