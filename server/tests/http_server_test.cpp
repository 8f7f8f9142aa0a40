/*
 * Runs the real HTTP listeners on loopback and talks to them from outside with curl, openssl and
 * small Python scripts. One fixture serves the same routes over plain TCP, TLS and a Unix socket,
 * and hands upgraded connections to a rendezvous Server backed by the fake database. Tests check
 * what the client saw and, through the captured log, what the server made of it. The server runs
 * on its own threads, so a log line may appear after the client has finished; such lines are
 * waited for.
 */
#include "http/http_server.h"

#include "fake_database.h"
#include "log_capture.h"
#include "rendezvous/peer_websocket.h"
#include "rendezvous/server.h"
#include "test_util.h"
#include "http/tls_acceptor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <thread>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kalvero_test::run_command;

// Builds the TLS context from PEM files. The first certificate in the chain file is taken as the
// server's own and the rest as the chain sent with it, so the order in the file matters.
std::shared_ptr<asio::ssl::context> load_acceptor(const std::string& key_path, const std::string& chain_path) {
    FILE* kf = std::fopen(key_path.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    FILE* cf = std::fopen(chain_path.c_str(), "r");
    std::vector<X509*> certs;
    while (X509* c = PEM_read_X509(cf, nullptr, nullptr, nullptr)) certs.push_back(c);
    std::fclose(cf);
    auto ctx = create_tls_acceptor(key, certs.at(0), {certs.begin() + 1, certs.end()});
    // The key and certificates read above belong to this function and are released once the
    // context is built.
    EVP_PKEY_free(key);
    for (auto* c : certs) X509_free(c);
    // Unwrapped only after the releases: a context that could not be made throws here without
    // leaking the key or the certificates.
    return ctx.value();
}

// Three listeners share one context and one Server, and three threads run the loop, so handlers of
// different connections really do run in parallel.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kalvero_test::make_test_pki(dir_.str());
        kalvero_test::write_file(dir_.path() / "webroot/.well-known/acme-challenge/tok-1", "challenge-text");
        // These two bytes are not valid UTF-8; the Routes test expects a 404 for this file
        // although it exists.
        kalvero_test::write_file(dir_.path() / "webroot/.well-known/acme-challenge/bad-utf8", "\xff\xfe");
        kalvero_test::write_file(dir_.path() / "webroot/.well-known/acme-challenge/back\\slash", "backslash-file");
        // One secret lies inside the web root but outside the challenge directory, the other
        // beside the web root, so paths that climb by different depths each have something to hit.
        // Both texts begin with "SECRET", which lets one search find either.
        kalvero_test::write_file(dir_.path() / "webroot/secret", "SECRET-OUTSIDE-CHALLENGES");
        kalvero_test::write_file(dir_.path() / "secret", "SECRET-OUTSIDE-WEBROOT");

        ListenerContext ctx;
        ctx.webroot = dir_.str("webroot");
        ctx.ca_cert = dir_.str("ca.pem");
        // The lambda holds its own shared_ptr to the server, and each peer coroutine receives one
        // too, so the server lives as long as a connection uses it.
        ctx.on_upgrade = [server = server_](UpgradedConnection conn) {
            // Taken before the call below because conn is moved in one of its arguments, and the
            // order in which arguments are evaluated is not fixed.
            auto ex = conn.stream.get_executor();
            asio::co_spawn(ex, run_peer_connection(std::move(conn), server), asio::detached);
        };

        // Port 0 lets the kernel choose a free port. It has to be read back before the acceptor is
        // moved into serve_tcp.
        tcp::acceptor plain(io_, {asio::ip::address_v4::loopback(), 0});
        plain_port_ = plain.local_endpoint().port();
        asio::co_spawn(io_, serve_tcp(std::move(plain), ctx, nullptr), asio::detached);

        tcp::acceptor tls(io_, {asio::ip::address_v4::loopback(), 0});
        tls_port_ = tls.local_endpoint().port();
        auto acceptor = load_acceptor(dir_.str("server.key"), dir_.str("chain.pem"));
        asio::co_spawn(io_, serve_tcp(std::move(tls), ctx, acceptor), asio::detached);

        unix_path_ = dir_.str("kalv.sock");
        asio::local::stream_protocol::acceptor ux(io_, asio::local::stream_protocol::endpoint(unix_path_));
        asio::co_spawn(io_, serve_unix(std::move(ux), ctx), asio::detached);

        // Started last, when all listeners are set up: the coroutines spawned above do not run
        // until a thread enters the loop.
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        // Stops the loop without waiting for open connections, which tests may leave behind;
        // without it the joins would wait for the listeners, which go on accepting.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // "<status>\n<body>" of a curl request.
    std::string curl(const std::string& args) {
        // --path-as-is keeps curl from resolving "/../" itself, which would hide the traversal
        // attempts from the server. The -w text puts the status on a line of its own behind the
        // body.
        auto r = run_command("curl -s --max-time 10 --path-as-is -o - -w '\\n%{http_code}' " + args);
        // The last newline is the one that -w added, so a body with newlines of its own, such as a
        // certificate, stays whole. Output "OK\n200" becomes "200\nOK".
        const auto nl = r.out.rfind('\n');
        return r.out.substr(nl + 1) + "\n" + r.out.substr(0, nl);
    }
    // The single quotes keep the shell away from "?" and backslashes, so a path must not contain a
    // single quote.
    std::string url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(plain_port_) + path + "'"; }

    kalvero_test::LogCapture logs_;
    kalvero_test::TempDir dir_;
    asio::io_context io_;
    // After the loop: entries of open connections hold queues made on it.
    std::shared_ptr<Server> server_ =
        std::make_shared<Server>(Options{}, "config-id", std::make_shared<kalvero_test::FakeDatabase>(), nullptr);
    std::vector<std::thread> threads_;
    unsigned short plain_port_ = 0;
    unsigned short tls_port_ = 0;
    std::string unix_path_;
};

TEST_F(HttpServerTest, Routes) {
    const std::string ca = kalvero_test::read_file(dir_.path() / "ca.pem");
    struct Case {
        std::string args;
        std::string want;
    };
    // Only GET reaches "/", while the challenge route answers PUT as well. With -I curl prints the
    // head where the body would be: the length 9 is that of "Not Found", announced but not sent,
    // as HEAD requires.
    const Case cases[] = {
        {url("/"), "200\nOK"},
        {url("/?probe=1"), "200\nOK"},
        {"-X POST " + url("/"), "404\nNot Found"},
        {"-I " + url("/"), "404\nHTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"},
        {url("/v1"), "404\nNot Found"},
        {url("/V1/"), "404\nNot Found"},
        {url("/root.pem"), "200\n" + ca},
        {url("/.well-known/acme-challenge/tok-1"), "200\nchallenge-text"},
        {"-X PUT " + url("/.well-known/acme-challenge/tok-1"), "200\nchallenge-text"},
        {url("/.well-known/acme-challenge/back\\slash"), "200\nbackslash-file"},
        {url("/.well-known/acme-challenge"), "404\nNot Found"},
        {url("/.well-known/acme-challenge/"), "404\nNot Found"},
        {url("/.well-known/acme-challenge/bad-utf8"), "404\nNot Found"},
        {url("/nothing"), "404\nNot Found"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.want) << c.args;
}

TEST_F(HttpServerTest, ChallengeTokensNeverLeaveTheChallengeDirectory) {
    // Covers plain climbing, percent-encoded and doubly encoded dots and slashes, backslashes, an
    // absolute path, and a real token used as if it were a directory.
    const char* attempts[] = {
        "/.well-known/acme-challenge/..",
        "/.well-known/acme-challenge/.",
        "/.well-known/acme-challenge/../secret",
        "/.well-known/acme-challenge/../../secret",
        "/.well-known/acme-challenge/%2e%2e/%2e%2e/secret",
        "/.well-known/acme-challenge/..%2f..%2fsecret",
        "/.well-known/acme-challenge/..%252f..%252fsecret",
        "/.well-known/acme-challenge/..\\..\\secret",
        "/.well-known/acme-challenge//etc/passwd",
        "/.well-known/acme-challenge/%2fetc%2fpasswd",
        "/.well-known/acme-challenge/tok-1/../../secret",
    };
    for (const char* path : attempts) {
        const std::string got = curl(url(path));
        // The status alone would not do: a 404 could still carry the contents of a file, so the
        // body is searched too.
        EXPECT_EQ(got.substr(0, 3), "404") << path;
        EXPECT_EQ(got.find("SECRET"), std::string::npos) << path;
        // "root:" is how the first entry of /etc/passwd usually begins; it would betray the
        // attempts that name that file.
        EXPECT_EQ(got.find("root:"), std::string::npos) << path;
    }
}

TEST_F(HttpServerTest, ChallengeEventsAndCaCertificateFailure) {
    curl(url("/.well-known/acme-challenge/tok-1"));
    const std::string path = dir_.str("webroot") + "/.well-known/acme-challenge/tok-1";
    EXPECT_NE(logs_.text().find("debug kalvero_server::http_server ACME challenge request: \"" + path + "\"\n"
                                "debug kalvero_server::http_server Send challange: challenge-text\n"),
              std::string::npos)
        << logs_.text();
    // Emptied so that the next search sees only the events of the next request.
    logs_.clear();
    curl(url("/.well-known/acme-challenge/"));
    // An empty token names the challenge directory itself. It can be opened but not read as a
    // file, which Linux reports as error 21, EISDIR.
    EXPECT_NE(logs_.text().find("error kalvero_server::http_server Challenge read error: Os { code: 21, kind: IsADirectory"),
              std::string::npos)
        << logs_.text();
    // Removed while the server is running: the 404 below shows that the certificate is read for
    // each request, not kept from the start.
    std::filesystem::remove(dir_.path() / "ca.pem");
    logs_.clear();
    EXPECT_EQ(curl(url("/root.pem")), "404\nNot Found");
    EXPECT_NE(logs_.text().find("error kalvero_server::http_server /root.pem request error: "), std::string::npos);
}

TEST_F(HttpServerTest, UnixSocketServesTheSameRoutes) {
    // The socket path decides where curl connects; the host in the URL only fills the Host header.
    EXPECT_EQ(curl("--unix-socket '" + unix_path_ + "' http://localhost/"), "200\nOK");
    EXPECT_EQ(curl("--unix-socket '" + unix_path_ + "' http://localhost/nothing"), "404\nNot Found");
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequests) {
    const std::string got = curl(url("/") + " " + url("/") + " " + url("/nothing"));
    // curl prints the bodies and a status line per request; all on one connection.
    EXPECT_NE(got.find("OK"), std::string::npos);
    // curl writes its -v notes to stderr, so they are merged into the captured output. The reuse
    // note proves that the server left the connection open after an answer.
    auto r = run_command("curl -s -v --max-time 10 " + url("/") + " " + url("/") + " 2>&1");
    EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
}

TEST_F(HttpServerTest, TlsListener) {
    const std::string port = std::to_string(tls_port_);
    // The name localhost is used here, not the address, because curl compares it with the name in
    // the server's certificate.
    EXPECT_EQ(curl("--cacert '" + dir_.str("ca.pem") + "' https://localhost:" + port + "/"), "200\nOK");
    EXPECT_NE(logs_.text().find("debug kalvero_server::http_server TLS accept in "), std::string::npos);

    const std::string s_client = "openssl s_client -connect 127.0.0.1:" + port + " -servername localhost ";
    auto tls12 = run_command(s_client + "-tls1_2 -showcerts 2>&1");
    EXPECT_NE(tls12.out.find("Protocol  : TLSv1.2"), std::string::npos) << tls12.out;
    EXPECT_NE(tls12.out.find("Compression: NONE"), std::string::npos);
    // s_client numbers the certificates in the order in which they were sent: the server's own has
    // to be 0 and the CA that signed it 1.
    const auto leaf = tls12.out.find(" 0 s:CN = localhost");
    const auto ca = tls12.out.find(" 1 s:CN = Kalvero Test CA");
    EXPECT_NE(leaf, std::string::npos) << tls12.out;
    EXPECT_NE(ca, std::string::npos);
    EXPECT_LT(leaf, ca);

    // A client that offers nothing but TLS 1.3 must fail: the listener does not speak it, and
    // s_client exits with an error.
    auto tls13 = run_command(s_client + "-tls1_3 2>&1");
    EXPECT_EQ(tls13.out.find("TLSv1.3"), std::string::npos) << tls13.out;
    EXPECT_NE(tls13.status, 0);
}

TEST_F(HttpServerTest, PlainRequestOnTlsListenerIsLoggedAndTheListenerGoesOn) {
    curl("'http://127.0.0.1:" + std::to_string(tls_port_) + "/'");
    EXPECT_NE(logs_.text().find("error kalvero_server::http_server Server error: "), std::string::npos) << logs_.text();
    // A valid TLS request after the failed handshake shows that the error ended one connection and
    // not the accept loop.
    EXPECT_EQ(curl("--cacert '" + dir_.str("ca.pem") + "' https://localhost:" + std::to_string(tls_port_) + "/"),
              "200\nOK");
}

TEST_F(HttpServerTest, IdleConnectionsDoNotDelayOthers) {
    // Never run: the sockets use only blocking calls, but each needs a context to belong to.
    asio::io_context client_io;
    std::vector<tcp::socket> idle;
    // Opens 100 connections that send nothing, half of them to the TLS port. A listener that
    // waited for a request or a handshake before accepting again would be stuck on the first one.
    for (int i = 0; i < 50; ++i) {
        idle.emplace_back(client_io);
        idle.back().connect({asio::ip::address_v4::loopback(), plain_port_});
        idle.emplace_back(client_io);
        idle.back().connect({asio::ip::address_v4::loopback(), tls_port_});
    }
    EXPECT_EQ(curl(url("/")), "200\nOK");
    EXPECT_EQ(curl("--cacert '" + dir_.str("ca.pem") + "' https://localhost:" + std::to_string(tls_port_) + "/"),
              "200\nOK");
}

// Runs a Python client script with the given arguments; its standard output.
std::string run_python(const std::string& script, const std::string& args) {
    // Has to outlive the command, since its destructor removes the script. The limit of 30 s lies
    // above the longest socket timeout in the scripts run this way, 20 s, so a script that waits
    // in vain can still print what it found.
    kalvero_test::TempDir d;
    kalvero_test::write_file(d.path() / "c.py", script);
    return run_command("timeout 30 /usr/bin/python3 '" + d.str("c.py") + "' " + args).out;
}

// Waits, bounded, until the log holds `wanted`.
bool log_shows(const kalvero_test::LogCapture& logs, const std::string& wanted) {
    // Waits 5 s at most, 500 rounds of 10 ms. Expecting that a text does not appear always costs
    // the full 5 s.
    for (int i = 0; i < 500; ++i) {
        if (logs.text().find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A raw client: the RFC 6455 example handshake with a masked ping pipelined
// behind it in the same write. The answer must be exactly our 101 followed by
// a pong carrying the ping's payload.
constexpr const char* raw_ws_client = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
req = (b"GET /v1/ HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
       b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       b"Sec-WebSocket-Version: 13\r\n\r\n")
mask = b"\x01\x02\x03\x04"
payload = b"hi"
ping = bytes([0x89, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
s.sendall(req + ping)
data = b""
while not data.endswith(b"\x8a\x02hi"):
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(repr(data))
)PY";

TEST_F(HttpServerTest, WebSocketHandshakeAnswerAndPipelinedPing) {
    kalvero_test::TempDir d;
    kalvero_test::write_file(d.path() / "c.py", raw_ws_client);
    auto r = run_command("timeout 10 /usr/bin/python3 '" + d.str("c.py") + "' " + std::to_string(plain_port_));
    // The comparison covers every byte, so an added or reordered header fails it. The tail is an
    // unmasked pong frame: 0x8a is the final-frame bit with opcode 10, 0x02 the length, then the
    // payload "hi".
    EXPECT_EQ(r.out,
              "b'HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\\r\\nConnection: upgrade\\r\\n\\r\\n\\x8a\\x02hi'");
}

// A raw client that sends, in one write with its handshake, a binary message
// of the given size and a ping; prints what came back after the 101, or the
// close code the server sent.
constexpr const char* pipelined_ws_client = R"PY(
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
req = (b"GET /v1/ HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
mask = b"\x01\x02\x03\x04"
def frame(opcode, payload, length=None):
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
size = int(sys.argv[2])
if sys.argv[3] == "header-only":
    s.sendall(req + frame(2, b"", length=size))
else:
    # A message of only an unknown field (number 1000): it decodes with no
    # member set, so the connection stays and answers the ping behind it.
    n, length = size, b""
    while True:
        length += bytes([(n & 0x7f) | (0x80 if n > 0x7f else 0)])
        n >>= 7
        if not n:
            break
    s.sendall(req + frame(2, b"\xc2\x3e" + length + b"m" * size) + frame(9, b"hi"))
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
        if data.endswith(b"\x8a\x02hi"):
            break
except socket.timeout:
    print("timed out")
rest = data[data.find(b"\r\n\r\n") + 4:] if data.startswith(b"HTTP/1.1 101") else b"no 101"
if rest[:1] == b"\x88":
    print("close", struct.unpack(">H", rest[2:4])[0])
else:
    print(repr(rest))
)PY";

TEST_F(HttpServerTest, BytesPipelinedBehindTheHandshakeReachThePeerConnection) {
    // The sizes reach the three ways a frame can state its length. With the field's tag and length
    // in front, the payloads are 103, 3004 and 70005 bytes: below 126 the length fits the second
    // byte, below 65536 it takes two more bytes, and above that eight.
    for (const int size : {100, 3000, 70000}) {
        logs_.clear();
        // The pong can only come if the message before the ping was consumed to its last byte; any
        // remainder would be taken for the next frame's header.
        EXPECT_EQ(run_python(pipelined_ws_client, std::to_string(plain_port_) + " " + std::to_string(size) + " full"),
                  "b'\\x8a\\x02hi'\n")
            << size;
        EXPECT_FALSE(log_shows(logs_, "Stream error")) << logs_.text();
    }
}

TEST_F(HttpServerTest, PeerFrameOverSixteenMebibytesEndsTheConnection) {
    // 16777217 is 16 MiB plus one byte. Only the header is sent, so the server has to refuse by
    // the announced length, without waiting for data that never comes. 1009 is the WebSocket close
    // code for a message that is too big.
    EXPECT_EQ(run_python(pipelined_ws_client, std::to_string(plain_port_) + " 16777217 header-only"), "close 1009\n");
    EXPECT_TRUE(log_shows(logs_, ": Stream error: ")) << logs_.text();
    EXPECT_TRUE(log_shows(logs_, "WebSocket: read error: ")) << logs_.text();
}

constexpr const char* websockets_client = R"PY(
import asyncio, ssl, sys, websockets
async def main(uri):
    ctx = None
    if uri.startswith("wss"):
        ctx = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(uri, ssl=ctx, open_timeout=5) as ws:
        await ws.send(b"\x0a\x00")
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 5)
        print("pong")
asyncio.run(main(sys.argv[1]))
)PY";

TEST_F(HttpServerTest, WebSocketClientsGetPongsOverPlainAndTls) {
    kalvero_test::TempDir d;
    kalvero_test::write_file(d.path() / "c.py", websockets_client);
    const std::string py = "timeout 15 /usr/bin/python3 '" + d.str("c.py") + "' ";
    EXPECT_EQ(run_command(py + "ws://127.0.0.1:" + std::to_string(plain_port_) + "/v1/").out, "pong\n");
    // The secure client verifies the certificate against the test CA and checks the host name, so
    // it connects to localhost, not to the numeric address.
    EXPECT_EQ(run_command(py + "wss://localhost:" + std::to_string(tls_port_) + "/v1/ '" + dir_.str("ca.pem") + "'").out,
              "pong\n");
}

// Two requests on one connection; prints each answer's status line.
constexpr const char* quoted_connection_client = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /v1/ HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: \"upgrade\"\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
          b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
data = b""
while data.count(b"HTTP/1.1") < 2 or not data.endswith(b"OK"):
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print("|".join(line.decode() for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.1")))
)PY";

TEST_F(HttpServerTest, QuotedConnectionItemIsAnsweredAndTheConnectionGoesOn) {
    // The quotes keep the value from being the plain token "upgrade", so the first request gets a
    // 400. Both requests arrive in one write, and the 200 for the second shows that the 400
    // neither closed the connection nor lost the bytes behind it.
    EXPECT_EQ(run_python(quoted_connection_client, std::to_string(plain_port_)),
              "HTTP/1.1 400 Bad Request|HTTP/1.1 200 OK\n");
    EXPECT_NE(logs_.text().find("error kalvero_server::http_server It must be upgrade connection\n"), std::string::npos)
        << logs_.text();
    EXPECT_EQ(logs_.text().find("Server error"), std::string::npos) << logs_.text();
}

// A TLS client that ends its connection without close_notify: "between" after
// a whole exchange, "inside" in the middle of a request head.
constexpr const char* truncating_tls_client = R"PY(
import os, socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10),
                    server_hostname="localhost")
if sys.argv[3] == "between":
    s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
    data = b""
    while not data.endswith(b"OK"):
        data += s.recv(4096)
else:
    s.sendall(b"GET / HTTP/1.1\r\nHo")
os.close(s.detach())
print("closed")
)PY";

TEST_F(HttpServerTest, TlsCloseWithoutCloseNotifyIsAnEndNotAnError) {
    const std::string args = std::to_string(tls_port_) + " '" + dir_.str("ca.pem") + "' ";
    EXPECT_EQ(run_python(truncating_tls_client, args + "between"), "closed\n");
    EXPECT_EQ(run_python(truncating_tls_client, args + "inside"), "closed\n");
    // The client has already exited when the server notices the cut, so the line is waited for. It
    // belongs to the "inside" run, where a request head was left unfinished.
    EXPECT_TRUE(log_shows(logs_, "debug kalvero_server::http_server Server error: connection closed before message "
                                 "completed\n"))
        << logs_.text();
    // Covers both runs: neither kind of abrupt end may be logged at error level.
    EXPECT_EQ(logs_.text().find("error kalvero_server::http_server"), std::string::npos) << logs_.text();
}

// After a "Connection: close" answer the client reads it and then neither
// sends close_notify nor closes: the server must still let go of the socket.
constexpr const char* silent_tls_client = R"PY(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20),
                    server_hostname="localhost")
s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
data = b""
while not data.endswith(b"OK"):
    data += s.recv(4096)
raw = socket.socket(fileno=s.detach())
raw.settimeout(20)
try:
    while raw.recv(4096):
        pass
    print("closed by the server")
except socket.timeout:
    print("still open")
except ConnectionResetError:
    print("closed by the server")
)PY";

TEST_F(HttpServerTest, SilentTlsClientIsCutOffAtTheHandshakeDeadline) {
    // A keep-alive client's requests before and after show that the guard of
    // its request heads, one per connection, fires for none of them.
    asio::io_context client_io;
    tcp::socket silent(client_io);
    // Connected before the curl requests below, so the handshake deadline is already running while
    // they are served.
    silent.connect({asio::ip::address_v4::loopback(), tls_port_});
    const std::string two_requests =
        "curl -s -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + url("/") + " " + url("/");
    // The second number counts the connections curl opened for that request: 1 for the first, 0
    // for the second, which reused it.
    EXPECT_EQ(run_command(two_requests).out, "200 1\n200 0\n");  // the second on the same connection
    // The handshake limit is 10 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polled here and not with log_shows, whose 5 s would be over before the 10 s deadline fires.
    // Giving up after 20 s leaves room for a slow machine.
    while (logs_.text().find("Server error: TLS handshake timed out") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(logs_.text().find("Server error: TLS handshake timed out"), std::string::npos) << logs_.text();
    char byte = 0;
    boost::system::error_code ec;
    // The silent client never wrote anything, so this blocking read returns only once the server
    // has ended the connection.
    silent.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // closed by the server
    // Shows that the deadline for request heads stayed quiet, both for the connection that was
    // reused and for the one that never got past its handshake.
    EXPECT_EQ(logs_.text().find("request timed out"), std::string::npos) << logs_.text();
}

TEST_F(HttpServerTest, TlsTeardownDoesNotWaitForASilentClient) {
    // The script detaches the raw socket from its TLS layer, so nothing answers the server's
    // close_notify. It prints "still open" if a read gets nothing for 20 s, so the server has to
    // let go sooner than that.
    EXPECT_EQ(run_python(silent_tls_client, std::to_string(tls_port_) + " '" + dir_.str("ca.pem") + "'"),
              "closed by the server\n")
        << logs_.text();
}

TEST(ConnectionErrors, LevelDependsOnTheText) {
    kalvero_test::LogCapture logs;
    // "Broken pipe" with a capital lowers the level to debug, while the same words in lower case
    // on the next line stay an error: the match depends on case.
    log_connection_error("Server error: write: Broken pipe (os error 32)");
    log_connection_error("Server error: broken pipe");
    log_connection_error("1.2.3.4:5: BLOCKED");
    log_connection_error("Server error: connection closed before message completed");
    EXPECT_EQ(logs.text(),
              "debug kalvero_server::http_server Server error: write: Broken pipe (os error 32)\n"
              "error kalvero_server::http_server Server error: broken pipe\n"
              "debug kalvero_server::http_server 1.2.3.4:5: BLOCKED\n"
              "debug kalvero_server::http_server Server error: connection closed before message completed\n");
}

TEST(ElapsedText, LargestUnitAndExactFraction) {
    using std::chrono::nanoseconds;
    // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
    // dropped: 4,810,000 ns is 4.81ms, but 120,000 ns would be 0.12ms and so stays 120µs.
    EXPECT_EQ(format_elapsed(nanoseconds(4'810'000)), "4.81ms");
    EXPECT_EQ(format_elapsed(nanoseconds(1'500'000'000)), "1.5s");
    EXPECT_EQ(format_elapsed(nanoseconds(2'000'000'000)), "2s");
    EXPECT_EQ(format_elapsed(nanoseconds(120'000)), "120µs");
    // Nothing is rounded away: one nanosecond over a millisecond keeps all six decimals.
    EXPECT_EQ(format_elapsed(nanoseconds(1'000'001)), "1.000001ms");
    EXPECT_EQ(format_elapsed(nanoseconds(15)), "15ns");
    // Zero reaches no larger unit, so it ends in nanoseconds.
    EXPECT_EQ(format_elapsed(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace kalvero_server
