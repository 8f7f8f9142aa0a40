#include "dhcp/server.h"

#include <gtest/gtest.h>

#include "dhcp_fixture.h"

namespace kalvero_pxe::dhcp {
namespace {

using boost::asio::ip::udp;
using testing::DatagramBuilder;

Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

const ClientUuid uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Client {
    Client(std::uint8_t type, std::optional<std::string> vendor,
           std::optional<std::vector<std::uint8_t>> request_list = {}, bool with_uuid = true)
        : type(type), vendor(std::move(vendor)), request_list(std::move(request_list)),
          with_uuid(with_uuid) {}

    std::uint8_t type;
    std::optional<std::string> vendor;
    std::optional<std::vector<std::uint8_t>> request_list;
    bool with_uuid;

    std::vector<std::uint8_t> datagram() const {
        DatagramBuilder b;
        b.at(4, {0x11, 0x22, 0x33, 0x44})
            .at(12, {10, 0, 0, 5, 10, 0, 0, 77, 0, 0, 0, 0, 10, 0, 0, 250})
            .at(28, {0x52, 0x54, 0, 0xaa, 0xbb, 0xcc})
            .option(53, {type});
        if (request_list) b.option(55, *request_list);
        if (vendor) b.option(60, *vendor);
        if (with_uuid) {
            std::vector<std::uint8_t> id{0};
            id.insert(id.end(), uuid.begin(), uuid.end());
            b.option(97, id);
        }
        return b.end();
    }
};

class Responder : public ::testing::Test {
protected:
    DhcpContext context(std::uint16_t port, const char* peer = "0.0.0.0",
                        std::uint16_t peer_port = 68) const {
        return {port, ip("192.168.1.10"), ip("192.168.1.20"), "tftp://192.168.1.10",
                udp::endpoint(ip(peer), peer_port)};
    }

    // The reply as a client would decode it from the wire.
    static Packet decoded(const Reply& reply) {
        auto packet = decode_packet(reply.datagram);
        EXPECT_TRUE(packet);
        return packet.value_or(Packet{});
    }
};

TEST_F(Responder, APxeDiscoverGetsABroadcastOfferOnEitherPort) {
    for (std::uint16_t port : {dhcp_server_port, pxe_boot_server_port}) {
        Client client(1, "PXEClient:Arch:00007:UNDI:003016");
        auto reply = handle_datagram(context(port, "0.0.0.0", 68), client.datagram());
        ASSERT_TRUE(reply) << port;
        EXPECT_EQ(reply->destination, udp::endpoint(Ipv4::broadcast(), 68));
        Packet offer = decoded(*reply);
        EXPECT_TRUE(offer.reply);
        EXPECT_TRUE(offer.broadcast);
        EXPECT_EQ(offer.xid, 0x11223344u);
        EXPECT_EQ(offer.ciaddr, ip("10.0.0.5"));
        EXPECT_EQ(offer.yiaddr, Ipv4::any());
        EXPECT_EQ(offer.siaddr, ip("192.168.1.10"));
        EXPECT_EQ(offer.giaddr, ip("10.0.0.250"));
        EXPECT_EQ(offer.chaddr, (std::array<std::uint8_t, 6>{0x52, 0x54, 0, 0xaa, 0xbb, 0xcc}));
        EXPECT_TRUE(std::all_of(reply->datagram.begin() + 44, reply->datagram.begin() + 236,
                                [](auto b) { return b == 0; }));
        EXPECT_EQ(offer.options, (std::vector<DhcpOption>{
                                     DhcpMessageType{MessageType::Offer},
                                     ServerIdentifier{ip("192.168.1.10")},
                                     RootPath{"tftp://192.168.1.10"},
                                     PxeClientId{uuid},
                                     VendorClass{"PXEClient"},
                                 }));
    }
}

TEST_F(Responder, DiscoversWithoutAnUpperCasePxeVendorClassGetNoAnswer) {
    for (std::optional<std::string> vendor :
         {std::optional<std::string>("pxeclient:Arch:00000"), std::optional<std::string>("MSFT 5.0"),
          std::optional<std::string>()}) {
        Client client(1, vendor);
        EXPECT_FALSE(handle_datagram(context(dhcp_server_port), client.datagram()))
            << vendor.value_or("none");
    }
    Client anywhere(1, "vendor-PXE");
    EXPECT_TRUE(handle_datagram(context(dhcp_server_port), anywhere.datagram()));
}

TEST_F(Responder, ARequestOnTheBootPortGetsAUnicastAckWithTheBootFileOfItsArchitecture) {
    struct Case {
        std::optional<std::string> vendor;
        const char* file;
    };
    const Case cases[] = {
        {"PXEClient:Arch:00000:UNDI:002001", "undionly.kpxe"},
        {"PXEClient:Arch:00005:UNDI:002001", "undionly.kpxe"},
        {"PXEClient:Arch:00006:UNDI:003016", "snponly.efi"},
        {"PXEClient:Arch:00007:UNDI:003016", "snponly.efi"},
        {"PXEClient:arch:00000", "snponly.efi"},
        {std::nullopt, "snponly.efi"},
    };
    for (const auto& c : cases) {
        Client client(3, c.vendor, {}, false);
        auto reply = handle_datagram(context(pxe_boot_server_port, "10.0.0.5", 68),
                                     client.datagram());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->destination, udp::endpoint(ip("10.0.0.5"), 68));
        Packet ack = decoded(*reply);
        EXPECT_FALSE(ack.broadcast);
        EXPECT_EQ(ack.yiaddr, ip("10.0.0.77"));
        EXPECT_EQ(ack.siaddr, ip("192.168.1.20"));
        const auto& d = reply->datagram;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[44])), "192.168.1.20");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[108])), c.file)
            << c.vendor.value_or("none");
        std::vector<DhcpOption> expected{DhcpMessageType{MessageType::Ack},
                                         ServerIdentifier{ip("192.168.1.10")},
                                         RootPath{"tftp://192.168.1.10"}};
        if (c.vendor) expected.push_back(VendorClass{c.vendor->substr(0, c.vendor->find(':'))});
        EXPECT_EQ(ack.options, expected);
    }
}

TEST_F(Responder, AnAckToAnUnconfiguredClientIsBroadcastAtItsPort) {
    Client client(3, "PXEClient");
    auto reply = handle_datagram(context(pxe_boot_server_port, "0.0.0.0", 4011),
                                 client.datagram());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->destination, udp::endpoint(Ipv4::broadcast(), 4011));
    EXPECT_FALSE(decoded(*reply).broadcast);
    EXPECT_EQ(decoded(*reply).options.back(), DhcpOption(VendorClass{"PXEClient"}));
}

TEST_F(Responder, OtherMessagesGetNoAnswer) {
    Client request(3, "PXEClient:Arch:00000");
    EXPECT_FALSE(handle_datagram(context(dhcp_server_port, "10.0.0.5"), request.datagram()));

    ::testing::internal::CaptureStdout();
    for (std::uint8_t type : {2, 4, 5, 6, 7, 8}) {
        Client other(type, "PXEClient");
        EXPECT_FALSE(handle_datagram(context(pxe_boot_server_port, "10.0.0.5"), other.datagram()));
    }
    EXPECT_FALSE(handle_datagram(context(pxe_boot_server_port, "10.0.0.5"),
                                 DatagramBuilder().option(60, "PXEClient").end()));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Other: Packet { reply: false, hops: 0, xid: 287454020")) << out;
    for (const char* type : {"Offer", "Decline", "Ack", "Nak", "Release", "Inform"}) {
        EXPECT_NE(out.find(std::string("DhcpMessageType(") + type + ")"), std::string::npos)
            << type;
    }
    EXPECT_TRUE(out.ends_with("\nDHCP: Wrong packet\n")) << out;
}

TEST_F(Responder, TheRequestListFiltersAndOrdersTheReplyOptions) {
    struct Case {
        std::vector<std::uint8_t> list;
        std::vector<std::uint8_t> codes;
    };
    const Case cases[] = {
        {{1, 3, 60, 66, 67}, {53, 54, 60}},
        {{97, 60, 17}, {53, 54, 97, 60, 17}},
        {{60, 54, 53, 60, 17, 17}, {53, 54, 60, 17}},
        {{}, {53, 54}},
    };
    for (const auto& c : cases) {
        Client client(1, "PXEClient:Arch:00007", c.list);
        auto reply = handle_datagram(context(dhcp_server_port), client.datagram());
        ASSERT_TRUE(reply);
        std::vector<std::uint8_t> codes;
        for (const auto& option : decoded(*reply).options) codes.push_back(option_code(option));
        EXPECT_EQ(codes, c.codes);
    }
    // A lease time of the caller's would follow the server identifier.
    Packet request;
    request.options = {ParameterRequestList{{60}}};
    auto ordered = order_by_request_list(
        {VendorClass{"x"}, IpAddressLeaseTime{60}, ServerIdentifier{}, DhcpMessageType{}},
        request);
    EXPECT_EQ(ordered, (std::vector<DhcpOption>{DhcpMessageType{}, ServerIdentifier{},
                                                IpAddressLeaseTime{60}, VendorClass{"x"}}));
}

}  // namespace
}  // namespace kalvero_pxe::dhcp
