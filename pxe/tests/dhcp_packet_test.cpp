#include "dhcp/packet.h"

#include <gtest/gtest.h>

#include <random>

#include "dhcp/server.h"
#include "dhcp_fixture.h"

namespace kalvero_pxe::dhcp {
namespace {

using testing::DatagramBuilder;

Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

const ClientUuid sample_uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::vector<std::uint8_t> uuid_option(std::uint8_t type) {
    std::vector<std::uint8_t> data{type};
    data.insert(data.end(), sample_uuid.begin(), sample_uuid.end());
    return data;
}

TEST(DhcpPacket, DecodesTheHeaderAndEveryRecognisedOptionInOrder) {
    auto datagram = DatagramBuilder()
                        .at(0, {2})
                        .at(3, {4, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x80, 0x00})
                        .at(12, {10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 10, 0, 0, 4})
                        .at(28, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0xff, 0xff})
                        .at(44, {'s', 'n'})
                        .at(108, {'f'})
                        .option(53, {1})
                        .option(1, {255, 255, 255, 0, 9})
                        .option(3, {10, 0, 0, 254, 10, 0, 0, 253, 7, 7})
                        .option(6, {})
                        .option(12, "host")
                        .option(17, "tftp://x")
                        .option(50, {10, 0, 0, 9})
                        .option(51, {0, 0, 0x0e, 0x10})
                        .option(54, {10, 0, 0, 1})
                        .option(55, {1, 3, 60, 97})
                        .option(56, "m\xc3\xa9ssage")
                        .option(57, {0x05, 0xdc})
                        .option(60, "PXEClient:Arch:00007:UNDI:003016")
                        .option(97, uuid_option(1))
                        .option(0, {7})
                        .option(200, {1, 2, 3})
                        .option(53, {3})
                        .end();
    datagram.insert(datagram.end(), {1, 2, 3});  // after END: ignored

    auto packet = decode_packet(datagram);
    ASSERT_TRUE(packet);
    Packet expected;
    expected.reply = true;
    expected.hops = 4;
    expected.xid = 0xdeadbeef;
    expected.secs = 0x0102;
    expected.broadcast = true;
    expected.ciaddr = ip("10.0.0.1");
    expected.yiaddr = ip("10.0.0.2");
    expected.siaddr = ip("10.0.0.3");
    expected.giaddr = ip("10.0.0.4");
    expected.chaddr = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    expected.options = {
        DhcpMessageType{MessageType::Discover},
        SubnetMask{ip("255.255.255.0")},
        Router{{ip("10.0.0.254"), ip("10.0.0.253")}},
        DomainNameServer{{}},
        HostName{"host"},
        RootPath{"tftp://x"},
        RequestedIpAddress{ip("10.0.0.9")},
        IpAddressLeaseTime{3600},
        ServerIdentifier{ip("10.0.0.1")},
        ParameterRequestList{{1, 3, 60, 97}},
        Message{"m\xc3\xa9ssage"},
        MaximumDhcpMessageSize{1500},
        VendorClass{"PXEClient:Arch:00007:UNDI:003016"},
        PxeClientId{sample_uuid},
        Unrecognized{{0, {7}}},
        Unrecognized{{200, {1, 2, 3}}},
        DhcpMessageType{MessageType::Request},
    };
    EXPECT_EQ(*packet, expected);
    EXPECT_EQ(*message_type_of(*packet), MessageType::Discover);
}

TEST(DhcpPacket, HeaderEdges) {
    // Exactly header and cookie: END is missing.
    EXPECT_FALSE(decode_packet(DatagramBuilder().unterminated()));
    auto minimal = decode_packet(DatagramBuilder().end());
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->options.empty());
    EXPECT_FALSE(minimal->reply);
    EXPECT_FALSE(minimal->sname);
    EXPECT_FALSE(minimal->file);

    EXPECT_TRUE(decode_packet(DatagramBuilder().at(10, {0x80, 0x00}).end())->broadcast);
    EXPECT_FALSE(decode_packet(DatagramBuilder().at(10, {0x00, 0x80}).end())->broadcast);
    EXPECT_FALSE(decode_packet(DatagramBuilder().at(10, {0x7f, 0xff}).end())->broadcast);
}

TEST(DhcpPacket, RefusesMalformedDatagrams) {
    auto shortened = DatagramBuilder().end();
    shortened.resize(235);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
    };
    const Case cases[] = {
        {"shorter than the header", shortened},
        {"empty", {}},
        {"hlen 16", DatagramBuilder().at(2, {16}).end()},
        {"wrong cookie", DatagramBuilder().at(239, {98}).end()},
        {"no END", DatagramBuilder().option(53, {1}).unterminated()},
        {"lone code 0", DatagramBuilder().raw({0}).unterminated()},
        {"length past the end", DatagramBuilder().raw({12, 5, 'a', 'b'}).unterminated()},
        {"END inside the length", DatagramBuilder().raw({12, 3, 'a', 255}).unterminated()},
        {"subnet mask of 3 bytes", DatagramBuilder().option(1, {255, 255, 0}).end()},
        {"server identifier empty", DatagramBuilder().option(54, {}).end()},
        {"requested address of 3 bytes", DatagramBuilder().option(50, {1, 2, 3}).end()},
        {"lease time of 3 bytes", DatagramBuilder().option(51, {0, 0, 1}).end()},
        {"max size of 1 byte", DatagramBuilder().option(57, {5}).end()},
        {"message type empty", DatagramBuilder().option(53, {}).end()},
        {"message type 0", DatagramBuilder().option(53, {0}).end()},
        {"message type 9", DatagramBuilder().option(53, {9}).end()},
        {"vendor class not UTF-8", DatagramBuilder().option(60, "PXE\xff").end()},
        {"host name overlong UTF-8", DatagramBuilder().option(12, "\xc0\xaf").end()},
        {"root path surrogate", DatagramBuilder().option(17, "\xed\xa0\x80").end()},
        {"message cut UTF-8", DatagramBuilder().option(56, "\xe2\x82").end()},
        {"uuid of 16 bytes",
         DatagramBuilder().option(97, std::vector<std::uint8_t>(16, 1)).end()},
        {"uuid of 18 bytes",
         DatagramBuilder().option(97, std::vector<std::uint8_t>(18, 1)).end()},
        {"uuid empty", DatagramBuilder().option(97, {}).end()},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(decode_packet(c.datagram)) << c.name;
        ::testing::internal::GetCapturedStdout();
    }
}

TEST(DhcpPacket, AWrongUuidLengthIsReportedOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(decode_packet(DatagramBuilder().option(97, {0, 7, 8}).end()));
    EXPECT_FALSE(decode_packet(DatagramBuilder().option(97, {}).end()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad UUID: [7, 8]\nBad UUID: []\n");
}

TEST(DhcpPacket, MessageTypeComesFromTheFirstTypeOption) {
    Packet packet;
    auto type = message_type_of(packet);
    ASSERT_TRUE(type.has_error());
    EXPECT_EQ(type.error(), "Packet does not have MessageType option");

    packet.options = {HostName{"a"}, Unrecognized{{53, {1}}}, DhcpMessageType{MessageType::Ack}};
    type = message_type_of(packet);
    ASSERT_TRUE(type.has_error());
    EXPECT_EQ(type.error(), "Got wrong enum code 53 for DHCP_MESSAGE_TYPE");

    packet.options = {HostName{"a"}, DhcpMessageType{MessageType::Inform},
                      DhcpMessageType{MessageType::Ack}};
    EXPECT_EQ(*message_type_of(packet), MessageType::Inform);
}

TEST(DhcpPacket, EncodesARepliesHeaderFieldsAndPadding) {
    Packet reply;
    reply.reply = true;
    reply.hops = 3;  // never sent: replies leave with hops and secs 0
    reply.secs = 9;
    reply.xid = 0x01020304;
    reply.broadcast = true;
    reply.ciaddr = ip("1.2.3.4");
    reply.yiaddr = ip("5.6.7.8");
    reply.siaddr = ip("9.10.11.12");
    reply.giaddr = ip("13.14.15.16");
    reply.chaddr = {1, 2, 3, 4, 5, 6};
    reply.sname = std::string(64, 's');
    reply.file = std::string(200, 'f');
    reply.options = {DhcpMessageType{MessageType::Offer}, PxeClientId{sample_uuid}};

    auto bytes = encode_packet(reply);
    ASSERT_TRUE(bytes);
    const auto& d = *bytes;
    ASSERT_EQ(d.size(), 272u);
    const std::vector<std::uint8_t> header{2, 1, 6, 0, 1, 2, 3, 4, 0, 0, 0x80, 0,
                                           1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                           13, 14, 15, 16, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 34), header);
    EXPECT_TRUE(std::all_of(d.begin() + 34, d.begin() + 44, [](auto b) { return b == 0; }));
    EXPECT_EQ(std::string(d.begin() + 44, d.begin() + 108), std::string(63, 's') + '\0');
    EXPECT_EQ(std::string(d.begin() + 108, d.begin() + 236), std::string(127, 'f') + '\0');
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 236, d.begin() + 240),
              (std::vector<std::uint8_t>{99, 130, 83, 99}));
    std::vector<std::uint8_t> options{53, 1, 2, 97, 17, 0};
    options.insert(options.end(), sample_uuid.begin(), sample_uuid.end());
    options.push_back(255);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 240, d.begin() + 240 + 23), options);
    EXPECT_TRUE(std::all_of(d.begin() + 263, d.end(), [](auto b) { return b == 0; }));

    reply.broadcast = false;
    reply.sname.reset();
    reply.file.reset();
    auto plain = *encode_packet(reply);
    EXPECT_EQ(plain[10], 0);
    EXPECT_TRUE(std::all_of(plain.begin() + 44, plain.begin() + 236, [](auto b) { return b == 0; }));
}

TEST(DhcpPacket, PadsShortRepliesOnlyAndRefusesOversizedOptions) {
    Packet reply;
    // Options ending at offset 270 (END at 270): padded to 272.
    reply.options = {HostName{std::string(28, 'h')}};
    EXPECT_EQ(encode_packet(reply)->size(), 272u);
    // END at 272: no padding, the datagram ends with END.
    reply.options = {HostName{std::string(30, 'h')}};
    auto longer = *encode_packet(reply);
    EXPECT_EQ(longer.size(), 273u);
    EXPECT_EQ(longer.back(), 255);

    reply.options = {RootPath{std::string(255, 'r')}};
    EXPECT_TRUE(encode_packet(reply));
    reply.options = {RootPath{std::string(256, 'r')}};
    EXPECT_FALSE(encode_packet(reply));
    // Six maximal options would pass 1500 bytes.
    reply.options.assign(6, Unrecognized{{150, std::vector<std::uint8_t>(255, 1)}});
    EXPECT_FALSE(encode_packet(reply));
}

TEST(DhcpPacket, ReadableFormNamesEveryField) {
    auto packet = decode_packet(DatagramBuilder()
                                    .at(4, {0, 0, 0, 42})
                                    .at(28, {1, 2, 3, 4, 5, 6})
                                    .option(53, {1})
                                    .option(3, {10, 0, 0, 1})
                                    .option(60, "PXE\"x\n")
                                    .option(97, uuid_option(0))
                                    .option(0, {1, 2})
                                    .end());
    ASSERT_TRUE(packet);
    EXPECT_EQ(to_string(*packet),
              "Packet { reply: false, hops: 0, xid: 42, secs: 0, broadcast: false, "
              "ciaddr: 0.0.0.0, yiaddr: 0.0.0.0, siaddr: 0.0.0.0, giaddr: 0.0.0.0, "
              "chaddr: [1, 2, 3, 4, 5, 6], options: [DhcpMessageType(Discover), "
              "Router([10.0.0.1]), VendorClass(\"PXE\\\"x\\n\"), "
              "PxeClientId(00112233-4455-6677-8899-aabbccddeeff), "
              "Unrecognized(RawDhcpOption { code: 0, data: [1, 2] })], sname: None, file: None }");
    packet->sname = "a";
    EXPECT_NE(to_string(*packet).find("sname: Some(\"a\"), file: None }"), std::string::npos);
}

// Random and mutated datagrams: decoding and answering must never crash,
// and whatever decodes survives a re-encode with its options intact.
TEST(DhcpPacket, RandomDatagramsNeverBreakTheDecoder) {
    std::mt19937 random(20240501);
    const auto seed_datagram = DatagramBuilder()
                                   .option(53, {3})
                                   .option(55, {1, 3, 17, 60, 97, 43})
                                   .option(60, "PXEClient:Arch:00000:UNDI:002001")
                                   .option(97, uuid_option(0))
                                   .option(93, {0, 0})
                                   .end();
    DhcpContext context{pxe_boot_server_port, ip("10.0.0.1"), ip("10.0.0.2"), "tftp://10.0.0.1",
                        {ip("10.0.0.5"), 68}};
    std::size_t decoded = 0;
    ::testing::internal::CaptureStdout();
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> datagram;
        if (round % 4 == 0) {
            datagram.resize(random() % 1501);
            for (auto& b : datagram) b = static_cast<std::uint8_t>(random());
        } else {
            datagram = seed_datagram;
            int flips = 1 + static_cast<int>(random() % 6);
            for (int f = 0; f < flips; ++f) {
                std::size_t at = 236 + random() % (datagram.size() - 236);
                datagram[at] = static_cast<std::uint8_t>(random());
            }
            if (random() % 8 == 0) datagram.resize(236 + random() % (datagram.size() - 235));
        }
        auto packet = decode_packet(datagram);
        if (!packet) continue;
        ++decoded;
        (void)handle_datagram(context, datagram);
        auto again = decode_packet(*encode_packet(*packet));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->options, packet->options);
        EXPECT_EQ(again->xid, packet->xid);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_GT(decoded, 1000u);
}

}  // namespace
}  // namespace kalvero_pxe::dhcp
