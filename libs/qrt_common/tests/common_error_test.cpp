#include "common_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace qrt_common {
namespace {

using Kind = CommonError::Kind;

TEST(CommonError, DisplayAndReadableTexts) {
    struct Case {
        CommonError error;
        std::string display;
        std::string readable;
    };
    const Case cases[] = {
        {CommonError::remote_peer_offline(), "Remote desktop is offline", "RemotePeerOffline"},
        {CommonError::invalid_server_address(), "Invalid server address", "InvalidServerAddress"},
        {CommonError::rendezvous_changed(), "Rendezvous server changed during setup", "RendezvousChanged"},
        {CommonError::timeout(), "deadline has elapsed", "Timeout(Elapsed(()))"},
        {CommonError::common("Remote address not set"), "Remote address not set",
         "Common(\"Remote address not set\")"},
        {CommonError::codec("a\"b\n\x01"), "a\"b\n\x01", "Codec(\"a\\\"b\\n\\u{1}\")"},
        {CommonError::connection_error("x\\y"), "x\\y", "ConnectionError(\"x\\\\y\")"},
        {CommonError::common("e\xcc\x81\t\xe2\x80\x8b"), "e\xcc\x81\t\xe2\x80\x8b",
         "Common(\"e\\u{301}\\t\\u{200b}\")"},
        {CommonError::io_message("Too big packet"), "Too big packet",
         "IO(Custom { message: \"Too big packet\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.readable(), c.readable);
    }
}

TEST(CommonError, PrettyReadableIndentsThePayload) {
    EXPECT_EQ(CommonError::common("abc").readable(true), "Common(\n    \"abc\",\n)");
    EXPECT_EQ(CommonError::timeout().readable(true), "Timeout(\n    Elapsed(\n        (),\n    ),\n)");
    EXPECT_EQ(CommonError::remote_peer_offline().readable(true), "RemotePeerOffline");
}

TEST(CommonError, OsErrorsShowTheirNumber) {
    auto e = CommonError::io(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    EXPECT_EQ(e.kind(), Kind::IO);
    EXPECT_EQ(e.to_string(), "Connection refused (os error 111)");
    EXPECT_EQ(e.os_error(), ECONNREFUSED);
}

TEST(CommonError, WebSocketFailuresMapToTheirLayer) {
    namespace ws = boost::beast::websocket;
    EXPECT_EQ(CommonError::from_websocket(boost::asio::error::connection_reset).kind(), Kind::IO);
    EXPECT_EQ(CommonError::from_websocket(boost::asio::error::eof).kind(), Kind::IO);
    EXPECT_EQ(CommonError::from_websocket(ws::error::closed).kind(), Kind::WS);
    EXPECT_EQ(CommonError::from_websocket(boost::asio::ssl::error::stream_truncated).kind(), Kind::IO);

    // A bare OpenSSL error stack is a certificate error; a failed verification a TLS one.
    boost::system::error_code plain(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
                                    boost::asio::error::get_ssl_category());
    EXPECT_EQ(CommonError::from_websocket(plain).kind(), Kind::Certificate);
    boost::system::error_code verify(
        static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
        boost::asio::error::get_ssl_category());
    EXPECT_EQ(CommonError::from_websocket(verify).kind(), Kind::TLS);
}

TEST(CommonError, ResultCarriesTheError) {
    Result<int> r = CommonError::common("boom");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "boom");
    EXPECT_THROW((void)r.value(), CommonErrorException);
}

}  // namespace
}  // namespace qrt_common
