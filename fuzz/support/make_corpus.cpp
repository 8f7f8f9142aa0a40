// Writes the seed corpora under fuzz/corpus/ with the project's own encoders:
//   build/fuzz/fuzz/fuzz_make_corpus fuzz/corpus .
// Certificate requests come from the openssl tool (fuzz/make_csr_seeds.sh).
#include "sample_messages.h"

#include "config/config.h"
#include "db_builder.h"
#include "dhcp/packet.h"
#include "store/server_state.h"
#include "stream/bytes_codec.h"
#include "tftp/packet.h"
#include "wire/wire_codec.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

// Set once by main before the first writer runs; put resolves every path against it.
fs::path root;

// Creates the target's directory when needed and replaces a seed of the same name, so the tool can
// be run again over an existing corpus. The length comes from the view, so zero bytes inside a
// seed are written too.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
    fs::create_directories(root / target);
    std::ofstream(root / target / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Files are numbered by position, and the count restarts for the second list. Inserting an arm in
// the middle therefore shifts the names of the seeds after it.
void wire_message() {
    int i = 0;
    for (const auto& m : qrt_test::every_rendezvous_arm()) put("wire_message", "rendezvous_" + std::to_string(i++), qrt_common::encode(m));
    i = 0;
    for (const auto& m : qrt_test::every_server_arm()) put("wire_message", "server_" + std::to_string(i++), qrt_common::encode(m));
}

void frame_decoder() {
    // One codec appends all five frames to the same buffer, so each of the first two seeds is a
    // stream of consecutive frames, starting with an empty one. The fill letter follows from the
    // size: 63 % 26 is 11, which gives 'l', and 64 gives 'm'.
    qrt_common::BytesCodec codec;
    boost::beast::flat_buffer out;
    for (std::size_t n : {0, 1, 63, 64, 300}) {
        std::vector<std::uint8_t> payload(n, static_cast<std::uint8_t>('a' + n % 26));
        (void)codec.encode(payload, out);
    }
    const auto* p = static_cast<const char*>(out.data().data());
    // The explicit length 3 matters in these prefixes: built from a plain C string, one that
    // starts with \x00 would come out empty.
    put("frame_decoder", "frames_small_limit", std::string("\x00\xff\x07", 3) + std::string(p, out.size()));
    put("frame_decoder", "frames_default_limit", std::string("\x01\x00\x2a", 3) + std::string(p, out.size()));
    put("frame_decoder", "too_big", std::string("\x00\x10\x01", 3) + "\xfd\x01");
}

void http_request() {
    // Ends after the last header line without the blank line, so that each seed below can add its
    // own headers before closing the request.
    const std::string upgrade =
        "GET /v1/ HTTP/1.1\r\nHost: rs.example.org\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    put("http_request", "upgrade", "\x02" + upgrade + "\r\n");
    put("http_request", "upgrade_via_proxy",
        "\x01" + upgrade + "x-real-ip: 198.51.100.7:5000\r\nx-dn: CN=peer.example.org\r\n\r\n");
    put("http_request", "upgrade_via_proxy_v6", "\x03" + upgrade + "x-real-ip: [fe80::1%2]:443\r\n\r\n");
    // The sv suffix takes the length from the literal; without it the leading zero byte would end
    // the string and the seed would be empty.
    put("http_request", "health", "\x00GET / HTTP/1.1\r\nHost: a\r\n\r\n"sv);
    put("http_request", "challenge", "\x04GET /.well-known/acme-challenge/token HTTP/1.1\r\nHost: a\r\n\r\n");
    put("http_request", "root_pem", "\x06GET http://a/root.pem?x=1 HTTP/1.0\r\n\r\n");
    // Two requests back to back in one seed. The first body is the five bytes of "hello", given by
    // Content-Length; the second request follows at once and sends "abc" as a chunk of 3, closed
    // by the zero chunk.
    put("http_request", "post_body",
        "\x08POST /v1/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
}

void socket_addr() {
    // The literal is split after the escape because a hex escape takes every hex digit that
    // follows: unsplit, the 198 of the address would be read as part of it.
    put("socket_addr", "v4", "\x00" "198.51.100.7:5000"sv);
    put("socket_addr", "v6_scope", "\x00" "[fe80::1%2]:443"sv);
    put("socket_addr", "v6", "\x00" "[2001:db8::1]:0"sv);
    put("socket_addr", "list", "\x01" "10.0.0.5, 192.168.1.0/24, ::1, bad, fd00::/8");
}

void proxy_answer() {
    // Holds zero bytes, hence the explicit length 10. Two seeds share it, and the first puts extra
    // bytes behind it.
    const std::string v4_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
    put("proxy_answer", "socks5", std::string("\x00\x05\x00", 3) + v4_reply + "tunnel");
    put("proxy_answer", "socks5_auth", std::string("\x02\x05\x02\x01\x00", 5) + v4_reply);
    put("proxy_answer", "socks5_domain", "\x04\x05\x00\x05\x00\x00\x03\x04host\x00\x50"sv);
    put("proxy_answer", "socks5_refused", std::string("\x00\x05\x00\x05\x05\x00\x01", 7));
    put("proxy_answer", "http_ok", "\x01HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\ntunnel bytes");
    put("proxy_answer", "http_refused", "\x03HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
}

void proxy_url() {
    put("proxy_url", "socks", "socks5://user:pw@127.0.0.1:1080");
    put("proxy_url", "http", "http://proxy.example.org:3128/");
    put("proxy_url", "bare", "proxy.example.org:1080");
    put("proxy_url", "v6", "http://[::ffff:1.2.3.4]:8080/a?b#c");
    put("proxy_url", "ipv4_forms", "https://0x7f.1:443/");
    // Split for the same reason as the addresses: the 'c' of "cher" is a hex digit and would
    // extend the \xbc escape.
    put("proxy_url", "idna", "wss://B\xc3\xbc" "cher.example/x");
}

void server_options() {
    put("server_options", "full",
        "db_host = \"db\"\ndb_port = 5433\ndb_pool_size = 8\ndb_ssl_mode = \"require\"\n"
        "this_server = \"rs.example.org:443\"\nredis_server = \"redis://:pw@localhost:6379\"\n"
        "log_level = \"debug\"\nrendezvous_mode = \"relay\"\ntrace = 2\nmax_session_duration = -1\n"
        "use_public_ip = true\nconflict = false\ncache_ttl = 10\n"
        "[[server]]\nlisten = \"0.0.0.0:443\"\nkey = \"k.pem\"\ncert = \"c.pem\"\n"
        "[[server]]\nlisten = \"/run/kalvero.sock\"\n[master]\nurl = \"wss://master.example.org/\"\n");
    put("server_options", "empty", "");
    put("server_options", "bad_type", "db_port = \"x\"\n");
}

void user_config() {
    // Fills lists with more than the plain case: the second root is empty, and the second server
    // has port 0 and an empty last field. The default configuration below is the opposite end.
    qrt_common::Config c;
    c.id = "123456789";
    c.password = "00abc";
    c.salt = "s";
    c.private_key = {1, 2, 3};
    c.uuid = "6f1c2a7e-0000-4000-8000-000000000001";
    c.roots = {{4, 5}, {}};
    c.saved_perms = {"view"};
    c.current_server = 1;
    c.auth_header = qrt_common::AuthHeader{qrt_common::AuthScheme::Basic, "me", "pw"};
    c.servers = {{"rs.example.org", 21116, true, "tok"}, {"[::1]", 0, false, ""}};
    put("user_config", "full", qrt_common::Config::serialize(c).value());
    put("user_config", "default", qrt_common::Config::serialize(qrt_common::Config{}).value());
    // The three bytes are the UTF-8 byte order mark, placed before otherwise ordinary text.
    put("user_config", "bom", "\xEF\xBB\xBFid = \"x\"\n");
}

void stored_secret() {
    // The text itself starts with digits, so it has to stand in a literal of its own after the
    // \x00 escape.
    put("stored_secret", "stored", "\x00" "00mPRspo1K6LZvGc5KFuf4Cx=="sv);
    put("stored_secret", "plain", "\x01" "shared secret");
    put("stored_secret", "wrapped", "\x00" "00 \nAAAAAAAAAAAAAAAAAAAAAA==\r\n"sv);
}

void server_state() {
    auto s = kalvero_server::ServerState::make_default();
    s.id = "123456789";
    s.uuid = "u";
    s.status = "online";
    s.addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 21116);
    s.relay = "relay.example.org";
    s.domain = "example.org";
    s.secret = "sec";
    s.created = {1700000000, 123};
    s.updated = kalvero_server::TimePoint{1700000001, 0};
    s.utc_offset = -60;
    // Adding "\x00" as a C string would add nothing, so the zero prefix is built as a
    // one-character string. The prefixes \x01 and \x02 below need no such care.
    put("server_state", "state", std::string(1, '\0') + kalvero_server::serialize_server_state(s).value());
    put("server_state", "state_default", std::string(1, '\0') + kalvero_server::serialize_server_state(
                                                   kalvero_server::ServerState::make_default()).value());
    const kalvero_server::Relay r{"relay.example.org", 55.75, 37.6};
    put("server_state", "relay", "\x01" + r.serialize());
    put("server_state", "relays", "\x02" + kalvero_server::serialize_relays({r, {"b", -1.5, 0}}));
}

// Builds two databases from one parsed description. The description is changed in place, so the
// plain sample has to be written before the index length and range are altered.
void city_database(const fs::path& source) {
    std::ifstream in(source / "libs/geolocate/tests/data/sample.json");
    auto description = geolocate::testkit::parse_description(nlohmann::json::parse(in));
    put("city_database", "sample", text(geolocate::testkit::encode(geolocate::testkit::build(description).raw)));
    description.b_idx_len = 8;
    description.range = 2;
    put("city_database", "sample_small_index", text(geolocate::testkit::encode(geolocate::testkit::build(description).raw)));
}

void dhcp_packet() {
    using namespace kalvero_pxe::dhcp;
    // Laid out by hand: 236 zeroed bytes for the fixed BOOTP header, then the magic cookie, then
    // options as code, length and value, and 0xff as the end mark. Each length byte must be kept
    // in step with its value.
    std::string d(236, '\0');
    d[0] = 1;  // BOOTREQUEST
    d[1] = 1;
    d[2] = 6;
    d[4] = 0x12, d[5] = 0x34, d[6] = 0x56, d[7] = 0x78;
    d[10] = '\x80';  // broadcast
    // Writes the hardware address 52:53:54:55:56:57, six bytes to match the length in d[2].
    for (int i = 0; i < 6; ++i) d[28 + i] = static_cast<char>(0x52 + i);
    d += std::string("\x63\x82\x53\x63", 4);
    d += std::string("\x35\x01\x01", 3);
    d += std::string("\x37\x05\x01\x03\x2b\x3c\x61", 7);
    d += std::string("\x39\x02\x05\xc0", 4);
    // The length 0x20 is 32, the exact number of characters in the text after it.
    d += "\x3c\x20PXEClient:Arch:00000:UNDI:002001";
    // The length 0x11 is 17: one zero byte and the sixteen 0x42 bytes.
    d += std::string("\x61\x11\x00", 3) + std::string(16, '\x42');
    d += std::string("\x5d\x02\x00\x00", 4);
    d += '\xff';
    put("dhcp_packet", "pxe_discover", d);

    // This one goes through the project's encoder instead. Its unrecognized option contains the
    // byte 255, which equals the end mark, so a reader has to go by the option's length.
    Packet offer;
    offer.reply = true;
    offer.xid = 7;
    offer.siaddr = boost::asio::ip::make_address_v4("192.0.2.1");
    offer.options = {DhcpMessageType{MessageType::Offer}, ServerIdentifier{boost::asio::ip::make_address_v4("192.0.2.1")},
                     VendorClass{"PXEClient"}, RootPath{"/srv/root"}, Router{{boost::asio::ip::make_address_v4("192.0.2.254")}},
                     Unrecognized{{43, {6, 1, 8, 255}}}};
    offer.file = "boot.efi";
    put("dhcp_packet", "offer", text(encode_packet(offer).value()));
}

void tftp_packet() {
    using namespace kalvero_pxe::tftp;
    auto enc = [](const TftpPacket& p) {
        std::vector<std::uint8_t> out;
        encode_tftp_packet(p, out);
        return text(out);
    };
    // The extra byte is appended after the encoded packet, so this seed carries data past the
    // packet's end.
    put("tftp_packet", "rrq", enc(Rrq{RwReq{"boot/pxelinux.0", Mode::Octet, Opts{1468, 5, 0}}}) + '\x0f');
    put("tftp_packet", "wrq", enc(Wrq{RwReq{"up.bin", Mode::Netascii, Opts{}}}));
    const std::uint8_t block[] = {1, 2, 3, 4};
    put("tftp_packet", "data", enc(Data{1, std::span(block)}));
    // 65535 is the largest block number that fits TFTP's 16-bit field.
    put("tftp_packet", "ack", enc(Ack{65535}));
    put("tftp_packet", "error", enc(Error{TftpErrorCode::msg("disk on fire")}));
    put("tftp_packet", "error_code", enc(Error{TftpErrorCode{TftpErrorCode::FileNotFound, {}}}));
    put("tftp_packet", "oack", enc(OAck{Opts{512, 1, 123456}}));
}

}  // namespace

// A channel byte (0: status changes, 1: relayed messages), then the payload.
void pubsub_message() {
    // The s suffix makes a std::string of the full literal, so the leading zero channel byte is
    // kept.
    put("pubsub_message", "status_change",
        "\x00{\"notifier_id\":\"peer-1\",\"is_online\":true,\"to_notify\":[\"peer-2\",\"peer-3\"]}"s);
    int i = 0;
    for (const auto& m : qrt_test::every_rendezvous_arm()) {
        qrt::RelayedRendezvousMessage relayed;
        // Even numbers, starting with 0, get the IPv4 address and odd ones the scoped IPv6
        // address. The counter moves on only when the seed is named below.
        relayed.set_remote_addr(i % 2 ? "[fe80::1%2]:21116" : "10.0.0.1:5000");
        *relayed.mutable_relayed_message() = m;
        put("pubsub_message", "relayed_" + std::to_string(i++), "\x01" + qrt_common::encode(relayed));
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR SOURCE_DIR\n", argv[0]);
        return 2;
    }
    // Has to come before the writers, which all go through put.
    root = argv[1];
    wire_message();
    frame_decoder();
    http_request();
    socket_addr();
    proxy_answer();
    proxy_url();
    server_options();
    user_config();
    stored_secret();
    server_state();
    pubsub_message();
    // The only writer that reads from the source tree.
    city_database(argv[2]);
    dhcp_packet();
    tftp_packet();
    return 0;
}
