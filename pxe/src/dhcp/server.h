// The proxy-DHCP answers: which datagram gets which reply. It hands out no
// addresses; a PXE client learns the boot server, the boot file for its
// architecture and the root path. The socket loop around it lives in
// dhcp_server.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dhcp/packet.h"

namespace kalvero_pxe::dhcp {

// One per responder loop; only peer changes between datagrams.
struct DhcpContext {
    std::uint16_t port = 0;  // 67 or 4011
    Ipv4 server_addr;        // this host
    Ipv4 tftp_addr;          // where clients fetch the boot file
    std::string root_path;   // option 17
    boost::asio::ip::udp::endpoint peer;  // sender of the datagram being handled
};

inline constexpr std::uint16_t dhcp_server_port = 67;
inline constexpr std::uint16_t pxe_boot_server_port = 4011;

struct Reply {
    boost::asio::ip::udp::endpoint destination;
    std::vector<std::uint8_t> datagram;
};

// Decodes, logs and answers one datagram from context.peer; nothing when it
// gets no answer.
std::optional<Reply> handle_datagram(const DhcpContext& context,
                                     std::span<const std::uint8_t> datagram);

// Builds the reply packet, logs it and encodes it; nothing when it cannot be
// encoded.
std::optional<Reply> build_reply(const DhcpContext& context, const Packet& request,
                                 MessageType type, std::vector<DhcpOption> extra_options,
                                 bool broadcast, Ipv4 yiaddr, Ipv4 siaddr,
                                 std::optional<std::string> sname,
                                 std::optional<std::string> file);

// "undionly.kpxe" for the BIOS architectures, "snponly.efi" otherwise.
std::string boot_file_for(const Packet& request);

// Puts the options in the order the client asked for and drops the ones it
// did not ask for; without a request list the options stay as they are.
std::vector<DhcpOption> order_by_request_list(std::vector<DhcpOption> options,
                                              const Packet& request);

}  // namespace kalvero_pxe::dhcp
