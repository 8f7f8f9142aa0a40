// Connection lines that Beast's parser would refuse are set aside before the
// head reaches it, so that the handler can answer them itself.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using kalvero_server::request_reading::set_aside_connection_lines;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(RequestReader, SetsAsideEveryConnectionLineOnlyWhenOneIsNotATokenList) {
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> kept;  // nullopt: the head goes to the parser as it is
        Fields fields;
    };
    const Case cases[] = {
        {"no connection line", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, {}},
        {"token list", "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nHost: h\r\n\r\n", std::nullopt, {}},
        {"empty items", "GET / HTTP/1.1\r\nconnection: ,upgrade,\r\n\r\n", std::nullopt, {}},
        {"quoted value",
         "GET /v1/ HTTP/1.1\r\nHost: h\r\nConnection: \"upgrade\"\r\nUpgrade: websocket\r\n\r\n",
         "GET /v1/ HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n",
         {{"Connection", "\"upgrade\""}}},
        {"every connection line goes, in order",
         "GET / HTTP/1.1\r\nConnection: close\r\nProxy-Connection:  a b \r\nHost: h\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"Connection", "close"}, {"Proxy-Connection", "a b"}}},
        {"the request line is never a field", "Connection: \"x\"\r\nHost: h\r\n\r\n", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto aside = set_aside_connection_lines(c.head);
        ASSERT_EQ(aside.has_value(), c.kept.has_value());
        if (!aside) continue;
        EXPECT_EQ(aside->head, *c.kept);
        EXPECT_EQ(aside->fields, c.fields);
    }
}

}  // namespace
