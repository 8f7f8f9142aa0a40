#include "dhcp/options.h"

#include "platform/system.h"
#include "quoted.h"
#include "utf8.h"

namespace kalvero_pxe::dhcp {

namespace {

constexpr std::size_t ipv4_bytes = 4;
constexpr std::size_t client_id_wire_bytes = 17;

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

Ipv4 read_ipv4(std::span<const std::uint8_t> data) {
    return Ipv4(Ipv4::bytes_type{data[0], data[1], data[2], data[3]});
}

std::vector<Ipv4> read_ipv4_list(std::span<const std::uint8_t> data) {
    std::vector<Ipv4> list;
    for (std::size_t at = 0; at + ipv4_bytes <= data.size(); at += ipv4_bytes) {
        list.push_back(read_ipv4(data.subspan(at, ipv4_bytes)));
    }
    return list;
}

std::optional<std::string> read_text(std::span<const std::uint8_t> data) {
    if (!is_valid_utf8(data)) {
        return std::nullopt;
    }
    return std::string(data.begin(), data.end());
}

std::string byte_list(std::span<const std::uint8_t> data) {
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(data[i]);
    }
    return out + "]";
}

std::string address_list(const std::vector<Ipv4>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += addresses[i].to_string();
    }
    return out + "]";
}

std::vector<std::uint8_t> ipv4_data(const Ipv4& address) {
    auto bytes = address.to_bytes();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> ipv4_list_data(const std::vector<Ipv4>& addresses) {
    std::vector<std::uint8_t> data(addresses.size() * ipv4_bytes);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto bytes = addresses[i].to_bytes();
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(i * ipv4_bytes));
    }
    return data;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

std::string_view message_type_name(MessageType type) {
    switch (type) {
        case MessageType::Discover: return "Discover";
        case MessageType::Offer: return "Offer";
        case MessageType::Request: return "Request";
        case MessageType::Decline: return "Decline";
        case MessageType::Ack: return "Ack";
        case MessageType::Nak: return "Nak";
        case MessageType::Release: return "Release";
        case MessageType::Inform: return "Inform";
    }
    return "Unknown";
}

std::uint8_t option_code(const DhcpOption& option) {
    return std::visit(overloaded{
                          [](const Unrecognized& o) { return o.raw.code; },
                          [](const auto& o) { return std::decay_t<decltype(o)>::code; },
                      },
                      option);
}

std::optional<DhcpOption> decode_option(std::uint8_t code, std::span<const std::uint8_t> data) {
    auto text = [&]() { return read_text(data); };
    switch (code) {
        case SubnetMask::code:
        case RequestedIpAddress::code:
        case ServerIdentifier::code: {
            if (data.size() < ipv4_bytes) {
                return std::nullopt;
            }
            Ipv4 address = read_ipv4(data);
            if (code == SubnetMask::code) {
                return SubnetMask{address};
            }
            if (code == RequestedIpAddress::code) {
                return RequestedIpAddress{address};
            }
            return ServerIdentifier{address};
        }
        case Router::code: return Router{read_ipv4_list(data)};
        case DomainNameServer::code: return DomainNameServer{read_ipv4_list(data)};
        case HostName::code:
            if (auto t = text()) return HostName{*t};
            return std::nullopt;
        case RootPath::code:
            if (auto t = text()) return RootPath{*t};
            return std::nullopt;
        case Message::code:
            if (auto t = text()) return Message{*t};
            return std::nullopt;
        case VendorClass::code:
            if (auto t = text()) return VendorClass{*t};
            return std::nullopt;
        case IpAddressLeaseTime::code:
            if (data.size() < 4) {
                return std::nullopt;
            }
            return IpAddressLeaseTime{static_cast<std::uint32_t>(data[0]) << 24 |
                                      static_cast<std::uint32_t>(data[1]) << 16 |
                                      static_cast<std::uint32_t>(data[2]) << 8 | data[3]};
        case MaximumDhcpMessageSize::code:
            if (data.size() < 2) {
                return std::nullopt;
            }
            return MaximumDhcpMessageSize{static_cast<std::uint16_t>(data[0] << 8 | data[1])};
        case DhcpMessageType::code:
            if (data.empty() || data[0] < 1 || data[0] > 8) {
                return std::nullopt;
            }
            return DhcpMessageType{static_cast<MessageType>(data[0])};
        case ParameterRequestList::code:
            return ParameterRequestList{std::vector<std::uint8_t>(data.begin(), data.end())};
        case PxeClientId::code: {
            if (data.size() != client_id_wire_bytes) {
                platform::write_console_line("Bad UUID: " +
                                             byte_list(data.empty() ? data : data.subspan(1)));
                return std::nullopt;
            }
            // The type byte is 0 in the standard, but firmware sends others.
            PxeClientId id;
            std::copy(data.begin() + 1, data.end(), id.uuid.begin());
            return id;
        }
        default:
            return Unrecognized{RawDhcpOption{code, {data.begin(), data.end()}}};
    }
}

bool encode_option(const DhcpOption& option, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> data = std::visit(
        overloaded{
            [](const SubnetMask& o) { return ipv4_data(o.address); },
            [](const RequestedIpAddress& o) { return ipv4_data(o.address); },
            [](const ServerIdentifier& o) { return ipv4_data(o.address); },
            [](const Router& o) { return ipv4_list_data(o.addresses); },
            [](const DomainNameServer& o) { return ipv4_list_data(o.addresses); },
            [](const HostName& o) { return text_bytes(o.text); },
            [](const RootPath& o) { return text_bytes(o.text); },
            [](const Message& o) { return text_bytes(o.text); },
            [](const VendorClass& o) { return text_bytes(o.text); },
            [](const IpAddressLeaseTime& o) {
                return std::vector<std::uint8_t>{
                    static_cast<std::uint8_t>(o.seconds >> 24), static_cast<std::uint8_t>(o.seconds >> 16),
                    static_cast<std::uint8_t>(o.seconds >> 8), static_cast<std::uint8_t>(o.seconds)};
            },
            [](const MaximumDhcpMessageSize& o) {
                return std::vector<std::uint8_t>{static_cast<std::uint8_t>(o.size >> 8),
                                                 static_cast<std::uint8_t>(o.size)};
            },
            [](const DhcpMessageType& o) {
                return std::vector<std::uint8_t>{static_cast<std::uint8_t>(o.type)};
            },
            [](const ParameterRequestList& o) { return o.codes; },
            [](const PxeClientId& o) {
                // Type 0: the UUID follows.
                std::vector<std::uint8_t> d(client_id_wire_bytes, 0);
                std::copy(o.uuid.begin(), o.uuid.end(), d.begin() + 1);
                return d;
            },
            [](const Unrecognized& o) { return o.raw.data; },
        },
        option);
    if (data.size() > max_option_data_bytes) {
        return false;
    }
    out.push_back(option_code(option));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return true;
}

std::string to_string(const DhcpOption& option) {
    return std::visit(
        overloaded{
            [](const SubnetMask& o) { return "SubnetMask(" + o.address.to_string() + ")"; },
            [](const Router& o) { return "Router(" + address_list(o.addresses) + ")"; },
            [](const DomainNameServer& o) {
                return "DomainNameServer(" + address_list(o.addresses) + ")";
            },
            [](const HostName& o) { return "HostName(" + quoted(o.text) + ")"; },
            [](const RootPath& o) { return "RootPath(" + quoted(o.text) + ")"; },
            [](const RequestedIpAddress& o) {
                return "RequestedIpAddress(" + o.address.to_string() + ")";
            },
            [](const IpAddressLeaseTime& o) {
                return "IpAddressLeaseTime(" + std::to_string(o.seconds) + ")";
            },
            [](const DhcpMessageType& o) {
                return "DhcpMessageType(" + std::string(message_type_name(o.type)) + ")";
            },
            [](const ServerIdentifier& o) {
                return "ServerIdentifier(" + o.address.to_string() + ")";
            },
            [](const ParameterRequestList& o) {
                return "ParameterRequestList(" + byte_list(o.codes) + ")";
            },
            [](const Message& o) { return "Message(" + quoted(o.text) + ")"; },
            [](const MaximumDhcpMessageSize& o) {
                return "MaximumDhcpMessageSize(" + std::to_string(o.size) + ")";
            },
            [](const VendorClass& o) { return "VendorClass(" + quoted(o.text) + ")"; },
            [](const PxeClientId& o) { return "PxeClientId(" + format_client_uuid(o.uuid) + ")"; },
            [](const Unrecognized& o) {
                return "Unrecognized(RawDhcpOption { code: " + std::to_string(o.raw.code) +
                       ", data: " + byte_list(o.raw.data) + " })";
            },
        },
        option);
}

std::string format_client_uuid(const ClientUuid& uuid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += digits[uuid[i] >> 4];
        out += digits[uuid[i] & 0x0f];
    }
    return out;
}


}  // namespace kalvero_pxe::dhcp
