// Answers are written without Beast's serializer; what goes on the wire must
// stay what the serializer wrote.
#include "http/response_bytes.h"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

namespace http = boost::beast::http;
using kalvero_server::HttpResponse;

std::string by_beast(const HttpResponse& response, bool head_only) {
    std::ostringstream out;
    if (head_only) {
        out << response.base();
    } else {
        out << response;
    }
    return out.str();
}

HttpResponse with_body(http::status status, unsigned version, std::string body) {
    HttpResponse res(status, version);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

TEST(ResponseBytes, AreTheSerializersBytes) {
    struct Case {
        const char* name;
        HttpResponse response;
    };
    HttpResponse upgrade(http::status::switching_protocols, 11);
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    upgrade.set(http::field::connection, "upgrade");
    HttpResponse old_client = with_body(http::status::ok, 10, "OK");
    old_client.keep_alive(true);
    HttpResponse closing = with_body(http::status::not_found, 11, "Not Found");
    closing.keep_alive(false);
    HttpResponse own_reason = with_body(http::status::bad_request, 11, "");
    own_reason.reason("Odd Request");
    own_reason.insert("X-Custom", "a, b");
    HttpResponse unknown_status(static_cast<http::status>(599), 11);
    unknown_status.content_length(0);
    Case cases[] = {
        {"health answer", with_body(http::status::ok, 11, "OK")},
        {"binary body", with_body(http::status::ok, 11, std::string("\0\r\n\xff", 4))},
        {"upgrade", upgrade},
        {"HTTP/1.0 keep-alive", old_client},
        {"close", closing},
        {"own reason and repeated field", own_reason},
        {"status without a reason", unknown_status},
    };
    std::string out = "left over from the previous answer";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kalvero_server::has_plain_body(c.response));
        for (const bool head_only : {false, true}) {
            kalvero_server::write_response_bytes(c.response, head_only, out);
            EXPECT_EQ(out, by_beast(c.response, head_only)) << (head_only ? "head only" : "whole answer");
        }
    }
}

TEST(ResponseBytes, ChunkedAnswersAreLeftToTheSerializer) {
    HttpResponse res(http::status::ok, 11);
    res.chunked(true);
    EXPECT_FALSE(kalvero_server::has_plain_body(res));
}

}  // namespace
