// The DHCP message (RFC 2131): the fixed BOOTP header, the magic cookie and
// the option list, as read from a datagram and written into a reply.
#pragma once

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dhcp/options.h"

namespace kalvero_pxe::dhcp {

// The receive buffer, and the most a reply may take.
inline constexpr std::size_t max_datagram_bytes = 1500;
// Replies shorter than this are padded with zeros: the original BOOTP size
// that old clients expect.
inline constexpr std::size_t min_reply_bytes = 272;
inline constexpr std::size_t options_offset = 240;

struct Packet {
    bool reply = false;
    std::uint8_t hops = 0;
    std::uint32_t xid = 0;
    std::uint16_t secs = 0;
    bool broadcast = false;
    Ipv4 ciaddr;
    Ipv4 yiaddr;
    Ipv4 siaddr;
    Ipv4 giaddr;
    std::array<std::uint8_t, 6> chaddr{};
    std::vector<DhcpOption> options;
    // Only replies carry these; a decoded packet has neither.
    std::optional<std::string> sname;
    std::optional<std::string> file;

    bool operator==(const Packet&) const = default;
};

// Nothing when the datagram is not a valid DHCP message: short header, a
// hardware address length other than 6, a wrong cookie, options that run
// past the end or lack END, or an option value that does not decode.
std::optional<Packet> decode_packet(std::span<const std::uint8_t> datagram);

// The type named by the first message-type option, or why there is none.
boost::system::result<MessageType, std::string> message_type_of(const Packet& packet);

// The reply datagram: BOOTP header with op 2, cookie, options, END, padded
// to min_reply_bytes. Nothing when an option's value exceeds 255 bytes or
// the whole would exceed max_datagram_bytes.
std::optional<std::vector<std::uint8_t>> encode_packet(const Packet& packet);

// "Packet { reply: false, hops: 0, ... }" for the debug log.
std::string to_string(const Packet& packet);

}  // namespace kalvero_pxe::dhcp
