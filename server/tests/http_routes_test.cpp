#include "http/http_routes.h"

#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

TEST(RequestPath, FormsOfTheTarget) {
    EXPECT_EQ(request_path("/"), "/");
    EXPECT_EQ(request_path("/v1/?a=b"), "/v1/");
    EXPECT_EQ(request_path("http://example.com"), "/");
    EXPECT_EQ(request_path("http://example.com/root.pem?x"), "/root.pem");
    EXPECT_EQ(request_path("example.com:443"), "");
    EXPECT_EQ(request_path("/%2e%2e/"), "/%2e%2e/");
}

TEST(NormalizePath, Lexically) {
    EXPECT_EQ(normalize_path("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(normalize_path("/a/b/../c"), "/a/c");
    EXPECT_EQ(normalize_path("/../a"), "/a");
    EXPECT_EQ(normalize_path("a/./b"), "a/b");
    EXPECT_EQ(normalize_path(".well-known/acme-challenge/"), ".well-known/acme-challenge");
}

}  // namespace
}  // namespace kalvero_server
