// DHCP options (RFC 2132) as the proxy-DHCP responder reads and writes them:
// the recognised options each have a type of their own, every other code is
// kept raw. Texts are UTF-8; the decoder refuses anything else.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvero_pxe::dhcp {

using Ipv4 = boost::asio::ip::address_v4;
using ClientUuid = std::array<std::uint8_t, 16>;

enum class MessageType : std::uint8_t {
    Discover = 1,
    Offer = 2,
    Request = 3,
    Decline = 4,
    Ack = 5,
    Nak = 6,
    Release = 7,
    Inform = 8,
};

std::string_view message_type_name(MessageType type);

struct RawDhcpOption {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const RawDhcpOption&) const = default;
};

struct SubnetMask {
    static constexpr std::uint8_t code = 1;
    Ipv4 address;
    bool operator==(const SubnetMask&) const = default;
};
struct Router {
    static constexpr std::uint8_t code = 3;
    std::vector<Ipv4> addresses;
    bool operator==(const Router&) const = default;
};
struct DomainNameServer {
    static constexpr std::uint8_t code = 6;
    std::vector<Ipv4> addresses;
    bool operator==(const DomainNameServer&) const = default;
};
struct HostName {
    static constexpr std::uint8_t code = 12;
    std::string text;
    bool operator==(const HostName&) const = default;
};
struct RootPath {
    static constexpr std::uint8_t code = 17;
    std::string text;
    bool operator==(const RootPath&) const = default;
};
struct RequestedIpAddress {
    static constexpr std::uint8_t code = 50;
    Ipv4 address;
    bool operator==(const RequestedIpAddress&) const = default;
};
struct IpAddressLeaseTime {
    static constexpr std::uint8_t code = 51;
    std::uint32_t seconds = 0;
    bool operator==(const IpAddressLeaseTime&) const = default;
};
struct DhcpMessageType {
    static constexpr std::uint8_t code = 53;
    MessageType type = MessageType::Discover;
    bool operator==(const DhcpMessageType&) const = default;
};
struct ServerIdentifier {
    static constexpr std::uint8_t code = 54;
    Ipv4 address;
    bool operator==(const ServerIdentifier&) const = default;
};
struct ParameterRequestList {
    static constexpr std::uint8_t code = 55;
    std::vector<std::uint8_t> codes;
    bool operator==(const ParameterRequestList&) const = default;
};
struct Message {
    static constexpr std::uint8_t code = 56;
    std::string text;
    bool operator==(const Message&) const = default;
};
struct MaximumDhcpMessageSize {
    static constexpr std::uint8_t code = 57;
    std::uint16_t size = 0;
    bool operator==(const MaximumDhcpMessageSize&) const = default;
};
// The PXE vendor class identifier, such as "PXEClient:Arch:00007:UNDI:003016".
struct VendorClass {
    static constexpr std::uint8_t code = 60;
    std::string text;
    bool operator==(const VendorClass&) const = default;
};
// The client machine's UUID; 17 bytes on the wire: a type byte, then the UUID.
struct PxeClientId {
    static constexpr std::uint8_t code = 97;
    ClientUuid uuid{};
    bool operator==(const PxeClientId&) const = default;
};
struct Unrecognized {
    RawDhcpOption raw;
    bool operator==(const Unrecognized&) const = default;
};

using DhcpOption =
    std::variant<SubnetMask, Router, DomainNameServer, HostName, RootPath, RequestedIpAddress,
                 IpAddressLeaseTime, DhcpMessageType, ServerIdentifier, ParameterRequestList,
                 Message, MaximumDhcpMessageSize, VendorClass, PxeClientId, Unrecognized>;

inline constexpr std::uint8_t end_option_code = 255;
// One length byte per option.
inline constexpr std::size_t max_option_data_bytes = 255;

std::uint8_t option_code(const DhcpOption& option);

// Nothing when the data do not make a valid value for the code. A client
// identifier of the wrong length is also reported on standard output, so
// that a machine with a broken firmware can be told apart.
std::optional<DhcpOption> decode_option(std::uint8_t code, std::span<const std::uint8_t> data);

// Appends code, length and data; false (and nothing appended) when the data
// do not fit the one-byte length.
bool encode_option(const DhcpOption& option, std::vector<std::uint8_t>& out);

// Readable form for the log: DhcpMessageType(Discover), Router([10.0.0.1]),
// VendorClass("PXEClient"), Unrecognized(RawDhcpOption { code: 0, data: [1] }).
std::string to_string(const DhcpOption& option);

// The UUID as 8-4-4-4-12 lower-case hexadecimal digits, bytes as received.
std::string format_client_uuid(const ClientUuid& uuid);

}  // namespace kalvero_pxe::dhcp
