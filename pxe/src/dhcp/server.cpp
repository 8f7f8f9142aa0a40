#include "dhcp/server.h"

#include <array>
#include <string_view>

#include "logging.h"
#include "platform/system.h"

namespace kalvero_pxe::dhcp {

namespace {

constexpr const char* log_target = "kalvero_pxe::dhcp::server";
constexpr std::string_view pxe_vendor_marker = "PXE";
constexpr std::string_view bios_boot_file = "undionly.kpxe";
constexpr std::string_view efi_boot_file = "snponly.efi";
// Client architectures (RFC 4578) that boot through the legacy BIOS stack.
constexpr std::array<std::string_view, 6> bios_architectures{
    "Arch:00000", "Arch:00001", "Arch:00002", "Arch:00003", "Arch:00004", "Arch:00005"};

template <class T>
const T* find_option(const Packet& packet) {
    for (const auto& option : packet.options) {
        if (const auto* found = std::get_if<T>(&option)) {
            return found;
        }
    }
    return nullptr;
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string text;
    if (address.is_v6()) {
        text.append("[").append(address.to_string()).append("]");
    } else {
        text.append(address.to_string());
    }
    text.append(":").append(std::to_string(endpoint.port()));
    return text;
}

boost::asio::ip::udp::endpoint reply_destination(const boost::asio::ip::udp::endpoint& peer,
                                                 bool broadcast) {
    auto address = peer.address();
    bool unspecified = address.is_v4() && address.to_v4() == Ipv4::any();
    if (broadcast || unspecified || !address.is_v4()) {
        return {Ipv4::broadcast(), peer.port()};
    }
    return peer;
}

std::optional<Reply> answer(const DhcpContext& context, const Packet& request, MessageType type) {
    switch (type) {
        case MessageType::Discover: {
            const auto* vendor = find_option<VendorClass>(request);
            if (vendor == nullptr || vendor->text.find(pxe_vendor_marker) == std::string::npos) {
                return std::nullopt;
            }
            return build_reply(context, request, MessageType::Offer, {}, true, Ipv4::any(),
                               context.server_addr, std::nullopt, std::nullopt);
        }
        case MessageType::Request:
            // On port 67 the site's DHCP server answers; ours is the boot server.
            if (context.port != pxe_boot_server_port) {
                return std::nullopt;
            }
            return build_reply(context, request, MessageType::Ack, {}, false, request.yiaddr,
                               context.tftp_addr, context.tftp_addr.to_string(),
                               boot_file_for(request));
        default:
            platform::write_console_line("Other: " + to_string(request));
            return std::nullopt;
    }
}

}  // namespace

std::string boot_file_for(const Packet& request) {
    if (const auto* vendor = find_option<VendorClass>(request)) {
        for (auto architecture : bios_architectures) {
            if (vendor->text.find(architecture) != std::string::npos) {
                return std::string(bios_boot_file);
            }
        }
    }
    return std::string(efi_boot_file);
}

std::vector<DhcpOption> order_by_request_list(std::vector<DhcpOption> options,
                                              const Packet& request) {
    const auto* wanted = find_option<ParameterRequestList>(request);
    if (wanted == nullptr) {
        return options;
    }
    std::vector<DhcpOption> ordered;
    std::vector<bool> placed(options.size(), false);
    std::array<bool, 256> code_placed{};
    auto place = [&](std::uint8_t code) {
        if (code_placed[code]) {
            return;
        }
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (!placed[i] && option_code(options[i]) == code) {
                placed[i] = true;
                code_placed[code] = true;
                ordered.push_back(std::move(options[i]));
                return;
            }
        }
    };
    // The message type and server identifier are required first by RFC 2131.
    place(DhcpMessageType::code);
    place(ServerIdentifier::code);
    place(IpAddressLeaseTime::code);
    for (std::uint8_t code : wanted->codes) {
        place(code);
    }
    return ordered;
}

std::optional<Reply> build_reply(const DhcpContext& context, const Packet& request,
                                 MessageType type, std::vector<DhcpOption> extra_options,
                                 bool broadcast, Ipv4 yiaddr, Ipv4 siaddr,
                                 std::optional<std::string> sname,
                                 std::optional<std::string> file) {
    std::vector<DhcpOption> options{DhcpMessageType{type}, ServerIdentifier{context.server_addr},
                                    RootPath{context.root_path}};
    if (const auto* id = find_option<PxeClientId>(request)) {
        options.emplace_back(*id);
    }
    if (const auto* vendor = find_option<VendorClass>(request)) {
        // "PXEClient:Arch:00000:UNDI:002001" is answered with "PXEClient".
        options.emplace_back(VendorClass{vendor->text.substr(0, vendor->text.find(':'))});
    }
    for (auto& extra : extra_options) {
        options.push_back(std::move(extra));
    }

    Packet reply;
    reply.reply = true;
    reply.xid = request.xid;
    reply.broadcast = broadcast;
    reply.ciaddr = request.ciaddr;
    reply.yiaddr = yiaddr;
    reply.siaddr = siaddr;
    reply.giaddr = request.giaddr;
    reply.chaddr = request.chaddr;
    reply.options = order_by_request_list(std::move(options), request);
    reply.sname = std::move(sname);
    reply.file = std::move(file);

    Reply out;
    out.destination = reply_destination(context.peer, broadcast);
    PXE_LOG_DEBUG(log_target, "DHCP send to {}: {}", endpoint_text(out.destination),
                  to_string(reply));
    auto datagram = encode_packet(reply);
    if (!datagram) {
        PXE_LOG_ERROR(log_target, "DHCP reply does not fit a datagram");
        return std::nullopt;
    }
    out.datagram = std::move(*datagram);
    return out;
}

std::optional<Reply> handle_datagram(const DhcpContext& context,
                                     std::span<const std::uint8_t> datagram) {
    auto request = decode_packet(datagram);
    if (!request) {
        PXE_LOG_ERROR(log_target, "DHCP invalid packet");
        return std::nullopt;
    }
    PXE_LOG_DEBUG(log_target, "DHCP recv from {}: {}", endpoint_text(context.peer),
                  to_string(*request));
    auto type = message_type_of(*request);
    if (!type) {
        platform::write_console_line("DHCP: Wrong packet");
        return std::nullopt;
    }
    return answer(context, *request, *type);
}

}  // namespace kalvero_pxe::dhcp
