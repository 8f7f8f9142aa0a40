#include "tftp/packet.h"

#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "quoted.h"
#include "utf8.h"

namespace kalvero_pxe::tftp {

namespace {

enum Opcode : std::uint16_t { op_rrq = 1, op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5, op_oack = 6 };

// Longest file name written whole into a log line; the rest is elided.
constexpr std::size_t max_logged_name_bytes = 512;

using Bytes = std::span<const std::uint8_t>;

std::uint16_t read_u16(Bytes bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void write_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

std::string_view as_text(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool equals_ascii_nocase(Bytes bytes, std::string_view lower) {
    if (bytes.size() != lower.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t c = bytes[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        if (c != static_cast<std::uint8_t>(lower[i])) return false;
    }
    return true;
}

// Reads bytes up to the next zero byte and moves past it; nothing when the
// zero byte is missing.
std::optional<Bytes> take_text(Bytes& rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == 0) {
            Bytes text = rest.first(i);
            rest = rest.subspan(i + 1);
            return text;
        }
    }
    return std::nullopt;
}

// Decimal digits with an optional leading '+', within [min, max].
template <typename T>
std::optional<T> parse_value(Bytes bytes, std::uint64_t min, std::uint64_t max) {
    std::string_view text = as_text(bytes);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return static_cast<T>(value);
}

// Options run to the end of the datagram. A known option whose value is out
// of its range ends the reading: what came before counts, the rest is
// ignored and the packet stays valid.
std::optional<Opts> decode_opts(Bytes rest) {
    Opts opts;
    while (!rest.empty()) {
        auto name = take_text(rest);
        if (!name) return std::nullopt;
        auto value = take_text(rest);
        if (!value) return std::nullopt;
        if (equals_ascii_nocase(*name, "blksize")) {
            auto v = parse_value<std::uint16_t>(*value, min_block_size_bytes, max_block_size_bytes);
            if (!v) break;
            if (!opts.block_size) opts.block_size = v;
        } else if (equals_ascii_nocase(*name, "timeout")) {
            auto v = parse_value<std::uint8_t>(*value, 1, 255);
            if (!v) break;
            if (!opts.timeout) opts.timeout = v;
        } else if (equals_ascii_nocase(*name, "tsize")) {
            auto v = parse_value<std::uint64_t>(*value, 0, std::numeric_limits<std::uint64_t>::max());
            if (!v) break;
            if (!opts.transfer_size) opts.transfer_size = v;
        } else if (!is_valid_utf8(*name)) {
            return std::nullopt;
        }
    }
    return opts;
}

std::optional<RwReq> decode_rw_req(Bytes rest) {
    auto filename = take_text(rest);
    if (!filename || !is_valid_utf8(*filename)) return std::nullopt;
    auto mode_text = take_text(rest);
    if (!mode_text) return std::nullopt;
    RwReq req;
    req.filename = std::string(as_text(*filename));
    if (equals_ascii_nocase(*mode_text, "netascii")) {
        req.mode = Mode::Netascii;
    } else if (equals_ascii_nocase(*mode_text, "octet")) {
        req.mode = Mode::Octet;
    } else if (equals_ascii_nocase(*mode_text, "mail")) {
        req.mode = Mode::Mail;
    } else {
        return std::nullopt;
    }
    auto opts = decode_opts(rest);
    if (!opts) return std::nullopt;
    req.opts = *opts;
    return req;
}

std::optional<TftpPacket> decode_error(Bytes bytes) {
    if (bytes.size() < 5 || bytes.back() != 0) return std::nullopt;
    const std::uint16_t code = read_u16(bytes, 2);
    Bytes message = bytes.subspan(4, bytes.size() - 5);
    for (std::uint8_t b : message) {
        if (b == 0) return std::nullopt;
    }
    if (!is_valid_utf8(message)) return std::nullopt;
    if (code >= 1 && code <= 7) {
        return Error{TftpErrorCode{static_cast<TftpErrorCode::Value>(TftpErrorCode::FileNotFound + code - 1), {}}};
    }
    return Error{TftpErrorCode::msg(std::string(as_text(message)))};
}

void encode_opts(const Opts& opts, std::vector<std::uint8_t>& out) {
    if (opts.block_size) {
        write_text(out, "blksize");
        write_text(out, std::to_string(*opts.block_size));
    }
    if (opts.timeout) {
        write_text(out, "timeout");
        write_text(out, std::to_string(*opts.timeout));
    }
    if (opts.transfer_size) {
        write_text(out, "tsize");
        write_text(out, std::to_string(*opts.transfer_size));
    }
}

void encode_rw_req(std::uint16_t opcode, const RwReq& req, std::vector<std::uint8_t>& out) {
    write_u16(out, opcode);
    write_text(out, req.filename);
    write_text(out, req.mode == Mode::Netascii ? "netascii" : req.mode == Mode::Octet ? "octet" : "mail");
    encode_opts(req.opts, out);
}

template <typename T>
std::string option_debug(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", static_cast<std::uint64_t>(*value)) : std::string("None");
}

}  // namespace

std::uint16_t TftpErrorCode::wire_code() const {
    return value <= UnknownError ? 0 : static_cast<std::uint16_t>(value - UnknownError);
}

std::string TftpErrorCode::text() const {
    switch (value) {
        case Msg: return message;
        case UnknownError: return "Unknown error";
        case FileNotFound: return "File not found";
        case PermissionDenied: return "Permission denied";
        case DiskFull: return "Disk is full";
        case IllegalOperation: return "Illegal operation";
        case UnknownTransferId: return "Unknown transfer ID";
        case FileAlreadyExists: return "File already exists";
        case NoSuchUser: return "No such user";
    }
    return "Unknown error";
}

std::string TftpErrorCode::debug() const {
    switch (value) {
        case Msg: return "Msg(" + quoted(message) + ")";
        case UnknownError: return "UnknownError";
        case FileNotFound: return "FileNotFound";
        case PermissionDenied: return "PermissionDenied";
        case DiskFull: return "DiskFull";
        case IllegalOperation: return "IllegalOperation";
        case UnknownTransferId: return "UnknownTransferId";
        case FileAlreadyExists: return "FileAlreadyExists";
        case NoSuchUser: return "NoSuchUser";
    }
    return "UnknownError";
}

std::optional<TftpPacket> decode_tftp_packet(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const std::uint16_t opcode = read_u16(bytes, 0);
    switch (opcode) {
        case op_rrq:
        case op_wrq: {
            auto req = decode_rw_req(bytes.subspan(2));
            if (!req) return std::nullopt;
            if (opcode == op_rrq) return Rrq{std::move(*req)};
            return Wrq{std::move(*req)};
        }
        case op_data:
            if (bytes.size() < 4) return std::nullopt;
            return Data{read_u16(bytes, 2), bytes.subspan(4)};
        case op_ack:
            if (bytes.size() != 4) return std::nullopt;
            return Ack{read_u16(bytes, 2)};
        case op_error:
            return decode_error(bytes);
        case op_oack: {
            auto opts = decode_opts(bytes.subspan(2));
            if (!opts) return std::nullopt;
            return OAck{*opts};
        }
        default:
            return std::nullopt;
    }
}

void encode_tftp_packet(const TftpPacket& packet, std::vector<std::uint8_t>& out) {
    struct Encoder {
        std::vector<std::uint8_t>& out;
        void operator()(const Rrq& p) const { encode_rw_req(op_rrq, p.req, out); }
        void operator()(const Wrq& p) const { encode_rw_req(op_wrq, p.req, out); }
        void operator()(const Data& p) const {
            write_u16(out, op_data);
            write_u16(out, p.block);
            out.insert(out.end(), p.data.begin(), p.data.end());
        }
        void operator()(const Ack& p) const {
            write_u16(out, op_ack);
            write_u16(out, p.block);
        }
        void operator()(const Error& p) const {
            write_u16(out, op_error);
            write_u16(out, p.code.wire_code());
            write_text(out, p.code.text());
        }
        void operator()(const OAck& p) const {
            write_u16(out, op_oack);
            encode_opts(p.opts, out);
        }
    };
    std::visit(Encoder{out}, packet);
}

std::string debug_string(const Opts& opts) {
    return fmt::format("Opts {{ block_size: {}, timeout: {}, transfer_size: {} }}", option_debug(opts.block_size),
                       option_debug(opts.timeout), option_debug(opts.transfer_size));
}

std::string debug_string(const RwReq& req) {
    const char* mode = req.mode == Mode::Netascii ? "Netascii" : req.mode == Mode::Octet ? "Octet" : "Mail";
    return fmt::format("RwReq {{ filename: {}, mode: {}, opts: {} }}", quoted(req.filename), mode,
                       debug_string(req.opts));
}

std::string quoted(std::string_view text) {
    return kalvero_pxe::quoted(text, max_logged_name_bytes);
}

}  // namespace kalvero_pxe::tftp
