// The HTTP request head as the server reads it (Beast's request parser with
// the server's body limit, fed in pieces as reads deliver them), then the
// server's routes and the WebSocket upgrade checks on whatever parses.
//
// Input: byte 0 seeds the piece sizes and picks the peer (bit 0: a trusted
// proxy on loopback, else an outside address); the rest is the stream.
// Checks: a parse error is one of Beast's HTTP errors; the routes never serve
// a file outside the web root; an accepted upgrade carries the Accept value of
// the request's key, the request's Host, and from a trusted proxy the address
// of x-real-ip; a refused one is a 400; an outside peer's x-real-ip and x-dn
// are never believed; the answer's bytes are the serializer's.
#include "support/fuzz_support.h"

#include "base/socket_addr.h"
#include "http/http_routes.h"
#include "http/response_bytes.h"
#include "http/ws_upgrade.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using kalvero_fuzz::check;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace kalvero_server;

namespace {

// Served from the web root: only these bytes may ever reach a response body
// from disk besides the CA certificate.
constexpr std::string_view secret_text = "outside-the-webroot";

struct Fixture {
    fs::path dir;
    std::string webroot;
    std::string ca_cert;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made;
        char templ[] = "/tmp/kalvero-fuzz-http.XXXXXX";
        made.dir = ::mkdtemp(templ);
        fs::create_directories(made.dir / "webroot/.well-known/acme-challenge");
        std::ofstream(made.dir / "webroot/.well-known/acme-challenge/token") << "challenge-answer";
        std::ofstream(made.dir / "secret") << secret_text;
        std::ofstream(made.dir / "webroot/.well-known/secret") << secret_text;
        std::ofstream(made.dir / "root.pem") << "ca-certificate";
        made.webroot = (made.dir / "webroot").string();
        made.ca_cert = (made.dir / "root.pem").string();
        return made;
    }();
    return f;
}

void check_upgrade(const HttpRequest& req, bool from_proxy) {
    ConnectionInfo info;
    info.host = "listener-host";
    info.peer_addr = from_proxy ? boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4000)
                                : boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 4000);
    const auto original_peer = info.peer_addr;
    static const TrustedProxies loopback_only;
    const UpgradeDecision d = upgrade_websocket(req, info, loopback_only);
    if (!d.accepted) {
        check(d.response.result() == http::status::bad_request, "refused upgrade is not a 400");
        return;
    }
    check(d.response.result() == http::status::switching_protocols, "accepted upgrade is not a 101");
    const auto key = req.find(http::field::sec_websocket_key);
    check(key != req.end(), "accepted without a key");
    check(d.response[http::field::sec_websocket_accept] == websocket_accept_value(key->value()),
          "Accept value does not answer the key");
    check(header_equals(req, http::field::upgrade, "websocket"), "accepted without Upgrade: websocket");
    check(header_equals(req, http::field::sec_websocket_version, "13"), "accepted another version");
    check(connection_lists_upgrade(req), "accepted without Connection: upgrade");
    const auto host = req.find(http::field::host);
    check(host != req.end() && d.info.host == host->value(), "info host is not the Host header");
    if (!from_proxy) {
        check(d.info.peer_addr == original_peer, "outside peer's x-real-ip believed");
        check(!d.info.dn.has_value(), "outside peer's x-dn believed");
        return;
    }
    const auto real_ip = req.find("x-real-ip");
    if (real_ip != req.end() && d.info.peer_addr != original_peer) {
        const auto parsed = parse_socket_addr(real_ip->value());
        check(parsed && *parsed == d.info.peer_addr, "peer address is not the x-real-ip value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    (void)fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t seed = data[0];
    const bool from_proxy = data[0] & 1;
    std::string_view stream = kalvero_fuzz::as_text(data + 1, size - 1);

    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(1024 * 1024);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!parser.is_done()) {
        if (buffer.size() == 0 || ec == beast::http::error::need_more) {
            if (stream.empty()) {
                parser.put_eof(ec);
                break;
            }
            seed = seed * 1103515245u + 12345u;
            const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 512, stream.size());
            auto space = buffer.prepare(n);
            std::memcpy(space.data(), stream.data(), n);
            buffer.commit(n);
            stream.remove_prefix(n);
        }
        ec = {};
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != beast::http::error::need_more) break;
    }
    if (!parser.is_done()) {
        static const auto& http_errors = beast::http::make_error_code(beast::http::error::need_more).category();
        check(!ec || ec.category() == http_errors, "parse error outside Beast's HTTP errors");
        return 0;
    }
    HttpRequest req = parser.release();
    check_upgrade(req, from_proxy);
    check_upgrade(req, !from_proxy);

    const Fixture& f = fixture();
    ConnectionInfo info;
    info.peer_addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 4000);
    Answer answer = handle_request(RequestContext{std::move(req), info, f.webroot, f.ca_cert, nullptr});
    check(answer.response.body().find(secret_text) == std::string::npos, "served a file outside the web root");
    // The answer goes out as the bytes Beast's serializer would write.
    std::ostringstream by_beast;
    by_beast << answer.response;
    std::string written;
    write_response_bytes(answer.response, false, written);
    check(written == by_beast.str(), "answer bytes differ from the serializer's");
    return 0;
}
