#include "dhcp/packet.h"

#include "quoted.h"

namespace kalvero_pxe::dhcp {

namespace {

constexpr std::size_t header_bytes = 236;
constexpr std::array<std::uint8_t, 4> magic_cookie{99, 130, 83, 99};
constexpr std::size_t sname_offset = 44;
constexpr std::size_t sname_field_bytes = 64;
constexpr std::size_t file_offset = 108;
constexpr std::size_t file_field_bytes = 128;
constexpr std::uint16_t broadcast_flag = 0x8000;
constexpr std::uint8_t boot_reply = 2;
constexpr std::uint8_t ethernet = 1;
constexpr std::uint8_t ethernet_address_bytes = 6;

std::uint16_t read16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
           static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

Ipv4 read_address(std::span<const std::uint8_t> d, std::size_t at) {
    return Ipv4(Ipv4::bytes_type{d[at], d[at + 1], d[at + 2], d[at + 3]});
}

void write16(std::vector<std::uint8_t>& d, std::size_t at, std::uint16_t v) {
    d[at] = static_cast<std::uint8_t>(v >> 8);
    d[at + 1] = static_cast<std::uint8_t>(v);
}

void write32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

void write_address(std::vector<std::uint8_t>& d, std::size_t at, const Ipv4& address) {
    auto bytes = address.to_bytes();
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
}

// Copies text into a fixed field, cut so that at least one zero byte ends it.
void write_field(std::vector<std::uint8_t>& d, std::size_t at, std::size_t field_bytes,
                 const std::optional<std::string>& text) {
    if (!text) {
        return;
    }
    std::size_t length = std::min(text->size(), field_bytes - 1);
    std::copy_n(text->begin(), length, d.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted(*text) + ")" : "None";
}

}  // namespace

std::optional<Packet> decode_packet(std::span<const std::uint8_t> d) {
    if (d.size() < header_bytes + magic_cookie.size() || d[2] != ethernet_address_bytes ||
        !std::equal(magic_cookie.begin(), magic_cookie.end(), d.begin() + header_bytes)) {
        return std::nullopt;
    }
    Packet packet;
    packet.reply = d[0] == boot_reply;
    packet.hops = d[3];
    packet.xid = read32(d, 4);
    packet.secs = read16(d, 8);
    packet.broadcast = (read16(d, 10) & broadcast_flag) != 0;
    packet.ciaddr = read_address(d, 12);
    packet.yiaddr = read_address(d, 16);
    packet.siaddr = read_address(d, 20);
    packet.giaddr = read_address(d, 24);
    std::copy_n(d.begin() + 28, packet.chaddr.size(), packet.chaddr.begin());

    std::size_t at = options_offset;
    while (true) {
        if (at >= d.size()) {
            return std::nullopt;  // the list must end with END
        }
        std::uint8_t code = d[at];
        if (code == end_option_code) {
            break;
        }
        if (at + 1 >= d.size()) {
            return std::nullopt;
        }
        std::size_t length = d[at + 1];
        if (length > d.size() - (at + 2)) {
            return std::nullopt;
        }
        auto option = decode_option(code, d.subspan(at + 2, length));
        if (!option) {
            return std::nullopt;
        }
        packet.options.push_back(std::move(*option));
        at += 2 + length;
    }
    return packet;
}

boost::system::result<MessageType, std::string> message_type_of(const Packet& packet) {
    for (const auto& option : packet.options) {
        if (const auto* type = std::get_if<DhcpMessageType>(&option)) {
            return type->type;
        }
        if (const auto* raw = std::get_if<Unrecognized>(&option);
            raw != nullptr && raw->raw.code == DhcpMessageType::code) {
            return boost::system::result<MessageType, std::string>(
                boost::system::in_place_error,
                "Got wrong enum code " + std::to_string(DhcpMessageType::code) +
                    " for DHCP_MESSAGE_TYPE");
        }
    }
    return boost::system::result<MessageType, std::string>(
        boost::system::in_place_error, "Packet does not have MessageType option");
}

std::optional<std::vector<std::uint8_t>> encode_packet(const Packet& packet) {
    std::vector<std::uint8_t> d(options_offset, 0);
    d[0] = boot_reply;
    d[1] = ethernet;
    d[2] = ethernet_address_bytes;
    write32(d, 4, packet.xid);
    write16(d, 10, packet.broadcast ? broadcast_flag : 0);
    write_address(d, 12, packet.ciaddr);
    write_address(d, 16, packet.yiaddr);
    write_address(d, 20, packet.siaddr);
    write_address(d, 24, packet.giaddr);
    std::copy(packet.chaddr.begin(), packet.chaddr.end(), d.begin() + 28);
    write_field(d, sname_offset, sname_field_bytes, packet.sname);
    write_field(d, file_offset, file_field_bytes, packet.file);
    std::copy(magic_cookie.begin(), magic_cookie.end(), d.begin() + header_bytes);
    for (const auto& option : packet.options) {
        if (!encode_option(option, d)) {
            return std::nullopt;
        }
    }
    d.push_back(end_option_code);
    if (d.size() > max_datagram_bytes) {
        return std::nullopt;
    }
    if (d.size() < min_reply_bytes) {
        d.resize(min_reply_bytes, 0);
    }
    return d;
}

std::string to_string(const Packet& p) {
    std::string chaddr = "[";
    for (std::size_t i = 0; i < p.chaddr.size(); ++i) {
        chaddr += (i > 0 ? ", " : "") + std::to_string(p.chaddr[i]);
    }
    chaddr += "]";
    std::string options = "[";
    for (std::size_t i = 0; i < p.options.size(); ++i) {
        options += (i > 0 ? ", " : "") + to_string(p.options[i]);
    }
    options += "]";
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return "Packet { reply: " + flag(p.reply) + ", hops: " + std::to_string(p.hops) +
           ", xid: " + std::to_string(p.xid) + ", secs: " + std::to_string(p.secs) +
           ", broadcast: " + flag(p.broadcast) + ", ciaddr: " + p.ciaddr.to_string() +
           ", yiaddr: " + p.yiaddr.to_string() + ", siaddr: " + p.siaddr.to_string() +
           ", giaddr: " + p.giaddr.to_string() + ", chaddr: " + chaddr + ", options: " + options +
           ", sname: " + optional_text(p.sname) + ", file: " + optional_text(p.file) + " }";
}

}  // namespace kalvero_pxe::dhcp
