/*
 * Checks the TFTP packet codec in both directions, the texts made for the log, and the mapping
 * from server errors to the codes a peer receives. Datagrams are written as string literals with
 * their zero bytes and turned into byte vectors by bytes(). Decoding gives either one packet kind
 * in a variant or a failure, while odd option values cut the options short without failing the
 * packet. Encoding is compared byte by byte with the expected datagram.
 */
#include "tftp/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tftp/error.h"

namespace kalvero_pxe::tftp {
namespace {

// Takes a view with a length, so zero bytes inside the text survive. Callers pass literals with
// the s suffix, since a plain literal would end at its first zero.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An RRQ for "f" in octet mode followed by the given option bytes.
std::vector<std::uint8_t> rrq_with(std::string_view options) {
    // The length of 10 is given by hand because the literal begins with a zero byte: two for the
    // opcode, "f" and its zero, "octet" and its zero.
    return bytes(std::string("\0\1f\0octet\0", 10) + std::string(options));
}

// Empty when decoding fails or gives another kind of packet, so a test can tell that apart from an
// RRQ whose options are all unset.
std::optional<Opts> opts_of(const std::vector<std::uint8_t>& datagram) {
    auto packet = decode_tftp_packet(datagram);
    if (!packet || !std::holds_alternative<Rrq>(*packet)) return std::nullopt;
    return std::get<Rrq>(*packet).req.opts;
}

using namespace std::string_literals;

// A code without a text of its own, for comparing with results that carry none.
TftpErrorCode named(TftpErrorCode::Value value) { return TftpErrorCode{value, std::string()}; }

TEST(TftpPacket, OptionsKeepFirstValidValueAndStopAtAnOutOfRangeOne) {
    struct Case {
        std::string options;
        Opts expected;
    };
    // Option names ignore case and the first valid value wins, so 1468 stays over the later 512.
    // Unknown options are skipped. A value that is no number or out of range ends the reading:
    // "blksize 4" hides the tsize behind it, while a tsize before a bad blksize is kept. A block
    // size of 8 or 65464 passes, 4 or 65465 doesn't. The literals are split before digits because
    // "\0" directly followed by "1" would be read as one octal escape.
    const std::vector<Case> cases = {
        {"BlkSize\0" "1468\0blksize\0" "512\0"s, {1468, std::nullopt, std::nullopt}},
        {"blksize\0" "4\0tsize\0" "0\0"s, {}},
        {"tsize\0" "0\0blksize\0" "70000\0"s, {std::nullopt, std::nullopt, 0}},
        {"windowsize\0" "4\0"s, {}},
        {"TIMEOUT\0+7\0tsize\0" "18446744073709551615\0"s, {std::nullopt, 7, 18446744073709551615ull}},
        {"timeout\0" "0\0tsize\0" "5\0"s, {}},
        {"timeout\0" "256\0"s, {}},
        {"blksize\0" "65464\0timeout\0" "255\0"s, {65464, 255, std::nullopt}},
        {"blksize\0" "65465\0"s, {}},
        {"blksize\0" "8\0"s, {8, std::nullopt, std::nullopt}},
        {"blksize\0 512\0tsize\0" "1\0"s, {}},
        {"blksize\0+\0"s, {}},
        {"tsize\0" "18446744073709551616\0"s, {}},
        // After the stop nothing is read, however malformed.
        {"blksize\0x\0junk"s, {}},
    };
    for (const auto& c : cases) {
        auto opts = opts_of(rrq_with(c.options));
        ASSERT_TRUE(opts) << c.options;
        EXPECT_EQ(*opts, c.expected) << c.options;
    }
}

TEST(TftpPacket, MalformedDatagramsAreInvalid) {
    // The option cases fail here because no bad value came before them. Once reading has stopped,
    // the same damage goes unnoticed, as the "junk" case above shows.
    const std::vector<std::string> cases = {
        ""s,
        "\0"s,
        "\0\7"s,                          // unknown opcode
        "\0\4\0\1\0"s,                    // ACK of 5 bytes
        "\0\4\0"s,                        // ACK of 3 bytes
        "\0\3\0"s,                        // DATA without a whole block number
        "\0\1f\0image\0"s,                // unknown mode
        "\0\1f\0octet"s,                  // mode without its zero
        "\0\1f"s,                         // file name without its zero
        "\0\1\xff\0octet\0"s,             // file name not UTF-8
        "\0\1\xc0\xaf\0octet\0"s,         // overlong encoding
        "\0\1f\0octet\0blksize\0"s,       // option without a value
        "\0\1f\0octet\0blksize\0" "512"s, // value without its zero
        "\0\1f\0octet\0\xfe\0" "1\0"s,    // unknown option name not UTF-8
        "\0\5\0\1"s,                      // ERROR without a message
        "\0\5\0\1oops"s,                  // message without its zero
        "\0\5\0\1oops\0x"s,               // bytes after the message
        "\0\5\0\0\xff\0"s,                // message not UTF-8
        "\0\6blksize\0"s,                 // OACK option without a value
    };
    for (const auto& c : cases) {
        // Prints the zero and control bytes as escapes, so a failing case can be recognised in the
        // output.
        EXPECT_FALSE(decode_tftp_packet(bytes(c))) << testing::PrintToString(c);
    }
}

TEST(TftpPacket, DecodesEachKind) {
    // The mode is matched without regard to case, while the file name is kept as sent.
    auto rrq = decode_tftp_packet(bytes("\0\1boot/x.0\0OCTET\0"s));
    ASSERT_TRUE(rrq && std::holds_alternative<Rrq>(*rrq));
    EXPECT_EQ(std::get<Rrq>(*rrq).req, (RwReq{"boot/x.0", Mode::Octet, {}}));

    // An empty file name is well formed for the decoder.
    auto wrq = decode_tftp_packet(bytes("\0\2\0NetAscii\0"s));
    ASSERT_TRUE(wrq && std::holds_alternative<Wrq>(*wrq));
    EXPECT_EQ(std::get<Wrq>(*wrq).req, (RwReq{"", Mode::Netascii, {}}));

    // Four bytes are a complete DATA packet with an empty payload. The block bytes ff ff give
    // 65535, the highest number that fits.
    auto empty_data = decode_tftp_packet(bytes("\0\3\xff\xff"s));
    ASSERT_TRUE(empty_data && std::holds_alternative<Data>(*empty_data));
    EXPECT_EQ(std::get<Data>(*empty_data).block, 65535);
    EXPECT_TRUE(std::get<Data>(*empty_data).data.empty());

    auto data = decode_tftp_packet(bytes("\0\3\0\2ab\0"s));
    ASSERT_TRUE(data && std::holds_alternative<Data>(*data));
    // The zero at the end is payload, not a terminator, so the size is 3.
    EXPECT_EQ(std::get<Data>(*data).data.size(), 3u);

    auto named = decode_tftp_packet(bytes("\0\5\0\1gone\0"s));
    ASSERT_TRUE(named && std::holds_alternative<Error>(*named));
    // For a known code the expected value carries no text, although the packet said "gone".
    EXPECT_EQ(std::get<Error>(*named).code, (TftpErrorCode{TftpErrorCode::FileNotFound, {}}));

    // Code 9 is not among the known ones, so the sender's text is what remains of the error.
    auto own = decode_tftp_packet(bytes("\0\5\0\x09what\0"s));
    ASSERT_TRUE(own && std::holds_alternative<Error>(*own));
    EXPECT_EQ(std::get<Error>(*own).code, TftpErrorCode::msg("what"));

    auto oack = decode_tftp_packet(bytes("\0\6tsize\0" "9\0"s));
    ASSERT_TRUE(oack && std::holds_alternative<OAck>(*oack));
    EXPECT_EQ(std::get<OAck>(*oack).opts.transfer_size, 9u);
}

TEST(TftpPacket, EncodesOnTheWireForm) {
    struct Case {
        TftpPacket packet;
        std::string expected;
    };
    const std::uint8_t payload[] = {'x', 'y'};
    // Options are written in the fixed order blksize, timeout, tsize, and unset ones are left out.
    // Numbers go out high byte first: block 258 is 1 * 256 + 2, so the bytes are 1 and 2. A named
    // error sends its standard text, and a free message goes out under code 0, the same as
    // UnknownError.
    const std::vector<Case> cases = {
        {OAck{{1024, std::nullopt, 5000}}, "\0\6blksize\0" "1024\0tsize\0" "5000\0"s},
        {OAck{{8, 1, 0}}, "\0\6blksize\0" "8\0timeout\0" "1\0tsize\0" "0\0"s},
        {Ack{258}, "\0\4\1\2"s},
        {Data{7, payload}, "\0\3\0\7xy"s},
        {Error{{TftpErrorCode::FileNotFound, {}}}, "\0\5\0\1File not found\0"s},
        {Error{{TftpErrorCode::UnknownError, {}}}, "\0\5\0\0Unknown error\0"s},
        {Error{{TftpErrorCode::IllegalOperation, {}}}, "\0\5\0\4Illegal operation\0"s},
        {Error{{TftpErrorCode::NoSuchUser, {}}}, "\0\5\0\7No such user\0"s},
        {Error{TftpErrorCode::msg("Max retries reached")}, "\0\5\0\0Max retries reached\0"s},
        {Rrq{{"a", Mode::Mail, {512, std::nullopt, std::nullopt}}}, "\0\1" "a\0mail\0blksize\0" "512\0"s},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out = {0xaa};  // appended, not overwritten
        encode_tftp_packet(c.packet, out);
        EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.expected) << testing::PrintToString(c.expected);
        EXPECT_EQ(out.front(), 0xaa);
    }
}

TEST(TftpPacket, ReadableFormsForTheLog) {
    RwReq req{"pxe\"1", Mode::Octet, {1468, std::nullopt, 0}};
    EXPECT_EQ(debug_string(req),
              "RwReq { filename: \"pxe\\\"1\", mode: Octet, opts: Opts { block_size: Some(1468), timeout: None, "
              "transfer_size: Some(0) } }");
    EXPECT_EQ(TftpErrorCode::msg("x").debug(), "Msg(\"x\")");
}

TEST(TftpPacket, LoggedNamesAreEscapedAndCutShort) {
    const std::string longest(512, 'a');
    // At most 512 characters of the text are kept, counted before escaping: after 510 letters two
    // of the three newlines still fit, though they take four characters in the output. The dots
    // appear only when something was cut, so exactly 512 letters stay as they are. Control
    // characters become escapes, and the two-byte UTF-8 letter passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\\b\r\n\t\x01\x7f\xc3\xa9", "\"a\\\\b\\r\\n\\t\\u{1}\\u{7f}\xc3\xa9\""},
        {longest, "\"" + longest + "\""},
        {longest + "b", "\"" + longest + "...\""},
        {std::string(510, 'a') + "\n\n\n", "\"" + std::string(510, 'a') + "\\n\\n...\""},
    };
    for (const auto& [text, logged] : cases) EXPECT_EQ(tftp::quoted(text), logged) << text;
}

TEST(TftpError, ServerErrorsMapToWhatThePeerIsTold) {
    using boost::asio::ip::udp;
    const udp::endpoint peer(boost::asio::ip::make_address("192.0.2.7"), 2000);
    // Built in the system category, so the mapping has errno values to work with; eof below comes
    // from another category and ends as UnknownError.
    const auto not_found = boost::system::error_code(ENOENT, boost::system::system_category());
    const auto denied = boost::system::error_code(EACCES, boost::system::system_category());
    const auto full = boost::system::error_code(ENOSPC, boost::system::system_category());
    struct Case {
        ServerError error;
        TftpErrorCode told;
        std::string display;
    };
    // The origin of an error counts as well as its code: the same EACCES is PermissionDenied from
    // file access but UnknownError from binding a socket. A bad root directory is reported to the
    // peer as UnknownError too, without its path.
    const std::vector<Case> cases = {
        {ServerError::invalid_packet(), named(TftpErrorCode::IllegalOperation), "Invalid packet"},
        {ServerError::from_packet(named(TftpErrorCode::FileNotFound)), named(TftpErrorCode::FileNotFound),
         "TFTP protocol error: FileNotFound"},
        {ServerError::from_packet(TftpErrorCode::msg("busy")), TftpErrorCode::msg("busy"),
         "TFTP protocol error: Msg(\"busy\")"},
        {ServerError::from_io(not_found), named(TftpErrorCode::FileNotFound), ""},
        {ServerError::from_io(denied), named(TftpErrorCode::PermissionDenied), ""},
        {ServerError::from_io(full), named(TftpErrorCode::DiskFull), ""},
        {ServerError::from_io(boost::asio::error::eof), named(TftpErrorCode::UnknownError), ""},
        {ServerError::max_send_retries(peer, 5), TftpErrorCode::msg("Max retries reached"),
         "Max send retries reached (peer: 192.0.2.7:2000,  block id: 5)"},
        {ServerError::from_bind(denied), named(TftpErrorCode::UnknownError), ""},
        {ServerError::not_dir("/srv/f"), named(TftpErrorCode::UnknownError), "Path '/srv/f' is not a directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_code_from_server_error(c.error), c.told) << c.error.debug();
        // An empty display text means that it isn't compared for this case.
        if (!c.display.empty()) {
            EXPECT_EQ(c.error.display(), c.display);
        }
    }
    // EIO has no TFTP code of its own, so the peer gets a message instead. Its wording isn't fixed
    // here, only that there is one.
    const auto other = error_code_from_io(boost::system::error_code(EIO, boost::system::system_category()));
    EXPECT_EQ(other.value, TftpErrorCode::Msg);
    EXPECT_FALSE(other.message.empty());
    // The debug form names the kind with its values in brackets, or the kind alone when it has
    // none.
    EXPECT_EQ(ServerError::max_send_retries(peer, 5).debug(), "MaxSendRetriesReached(192.0.2.7:2000, 5)");
    EXPECT_EQ(ServerError::invalid_packet().debug(), "InvalidPacket");
}

}  // namespace
}  // namespace kalvero_pxe::tftp
