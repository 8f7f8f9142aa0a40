// The TFTP wire format: read/write requests with their options (block size,
// time-out, transfer size), DATA, ACK, ERROR and OACK packets. Decoding is
// strict (a datagram must be used to its last byte); encoding cannot fail.
// Nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kalvero_pxe::tftp {

inline constexpr std::uint16_t DEFAULT_BLOCK_SIZE = 512;
inline constexpr std::uint16_t min_block_size_bytes = 8;
inline constexpr std::uint16_t max_block_size_bytes = 65464;

enum class Mode { Netascii, Octet, Mail };

struct Opts {
    std::optional<std::uint16_t> block_size;
    std::optional<std::uint8_t> timeout;  // seconds
    std::optional<std::uint64_t> transfer_size;

    bool empty() const { return !block_size && !timeout && !transfer_size; }
    bool operator==(const Opts&) const = default;
};

struct RwReq {
    std::string filename;  // valid UTF-8, without its zero byte
    Mode mode = Mode::Octet;
    Opts opts;
    bool operator==(const RwReq&) const = default;
};

// The error a peer is told about. Msg carries a text of our own (code 0);
// every other value is sent with its fixed text.
struct TftpErrorCode {
    enum Value {
        Msg,
        UnknownError,
        FileNotFound,
        PermissionDenied,
        DiskFull,
        IllegalOperation,
        UnknownTransferId,
        FileAlreadyExists,
        NoSuchUser,
    };
    Value value = UnknownError;
    std::string message;  // only for Msg

    static TftpErrorCode msg(std::string text) { return {Msg, std::move(text)}; }
    std::uint16_t wire_code() const;
    // The text that goes on the wire.
    std::string text() const;
    // "FileNotFound", or Msg("the text") for a message of our own.
    std::string debug() const;
    bool operator==(const TftpErrorCode&) const = default;
};

struct Rrq {
    RwReq req;
    bool operator==(const Rrq&) const = default;
};
struct Wrq {
    RwReq req;
    bool operator==(const Wrq&) const = default;
};
// The data view borrows the decoded datagram: valid as long as those bytes.
struct Data {
    std::uint16_t block = 0;
    std::span<const std::uint8_t> data;
};
struct Ack {
    std::uint16_t block = 0;
    bool operator==(const Ack&) const = default;
};
struct Error {
    TftpErrorCode code;
    bool operator==(const Error&) const = default;
};
struct OAck {
    Opts opts;
    bool operator==(const OAck&) const = default;
};

using TftpPacket = std::variant<Rrq, Wrq, Data, Ack, Error, OAck>;

// Nothing when the datagram is not a valid packet.
std::optional<TftpPacket> decode_tftp_packet(std::span<const std::uint8_t> bytes);

// Appends the packet's bytes to out.
void encode_tftp_packet(const TftpPacket& packet, std::vector<std::uint8_t>& out);

// Readable forms for the log, e.g.
// RwReq { filename: "a", mode: Octet, opts: Opts { block_size: None, ... } }
std::string debug_string(const Opts& opts);
std::string debug_string(const RwReq& req);

// The file name as it may appear in a log line: quoted, escaped, cut short.
std::string quoted(std::string_view text);

}  // namespace kalvero_pxe::tftp
