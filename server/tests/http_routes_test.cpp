#include "http/http_routes.h"

#include "log_capture.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

// A web root reached through a link (the administrator's choice) whose
// challenge directory holds files, links and a FIFO, beside a secret that no
// request may read.
class ChallengeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const fs::path root = dir_.path();
        const fs::path challenges = root / "site/.well-known/acme-challenge";
        kalvero_test::write_file(root / "secret.key", "CA-PRIVATE-KEY");
        kalvero_test::write_file(challenges / "tok-1", "challenge-text");
        kalvero_test::write_file(challenges / "sub/tok-2", "in-subdirectory");
        fs::create_directory_symlink(root / "site", root / "webroot");
        // Link and target, relative to the challenge directory.
        const std::pair<const char*, fs::path> links[] = {
            {"to-key", "../../../secret.key"},
            {"to-passwd", "/etc/passwd"},
            {"to-etc", "/etc"},
            {"to-sub", "sub"},
            {"to-sub-file", "sub/tok-2"},
            {"same", "tok-1"},
            // Out through the web root's link and back in by an absolute path.
            {"chain-a", "same"},
            {"chain-in", root / "webroot/.well-known/acme-challenge/chain-a"},
            // Out to a link beside the web root that leads back in.
            {"chain-back", "../../../outside-link"},
            {"../../../outside-link", "site/.well-known/acme-challenge/tok-1"},
            // A chain that ends outside.
            {"chain-b", "../../../secret.key"},
            {"chain-out", "chain-b"},
            {"dangling", "nowhere"},
        };
        for (const auto& [link, target] : links) fs::create_symlink(target, challenges / link);
        ASSERT_EQ(::mkfifo((challenges / "fifo").c_str(), 0600), 0);
    }

    Answer get(const std::string& target) {
        RequestContext ctx;
        ctx.request = HttpRequest(http::verb::get, target, 11);
        ctx.webroot = webroot_;
        ctx.ca_cert = ca_cert_;
        return handle_request(std::move(ctx));
    }

    kalvero_test::LogCapture logs_;
    kalvero_test::TempDir dir_;
    const std::string webroot_ = dir_.str("webroot");
    std::string ca_cert_ = dir_.str("none.pem");
};

// Served are regular files whose real path lies in the challenge directory,
// through links too; a link that leads out of it, to a file or a directory,
// is refused whichever way the file is opened.
TEST_F(ChallengeFiles, OnlyRegularFilesInsideTheDirectoryAreServed) {
    struct Case {
        const char* token;
        const char* body;    // nullptr: 404
        const char* logged;  // what the error event says, when there is one
    };
    const char* const out = "leads out of the challenge directory";
    const Case cases[] = {
        {"tok-1", "challenge-text", nullptr},
        {"same", "challenge-text", nullptr},
        {"to-sub-file", "in-subdirectory", nullptr},
        {"chain-in", "challenge-text", nullptr},
        {"chain-back", "challenge-text", nullptr},
        {"to-key", nullptr, out},
        {"to-passwd", nullptr, out},
        {"to-etc", nullptr, out},
        {"chain-out", nullptr, out},
        {"to-sub", nullptr, "kind: IsADirectory"},
        {"", nullptr, "kind: IsADirectory"},
        {"dangling", nullptr, "kind: NotFound"},
        {"missing", nullptr, "kind: NotFound"},
        {"fifo", nullptr, "Os { code: 22"},
        {"sub/tok-2", nullptr, nullptr},
        {"..", nullptr, nullptr},
        {"../../../secret.key", nullptr, nullptr},
    };
    const std::string dir = webroot_ + "/.well-known/acme-challenge";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        logs_.clear();
        const auto answer = get(std::string("/.well-known/acme-challenge/") + c.token);
        EXPECT_EQ(answer.response.result_int(), c.body ? 200 : 404);
        EXPECT_EQ(answer.response.body(), c.body ? c.body : "Not Found");
        if (!c.body && !c.logged) {
            EXPECT_EQ(logs_.text(), "") << "refused before anything is read";
            continue;
        }
        if (c.logged) {
            EXPECT_NE(logs_.text().find(std::string("error kalvero_server::http_server Challenge read error: ")),
                      std::string::npos)
                << logs_.text();
            EXPECT_NE(logs_.text().find(c.logged), std::string::npos) << logs_.text();
        }
        // Where the kernel has no openat2, the check after a plain open draws
        // the same line.
        const auto checked = read_file_inside(dir, c.token, BeneathOpen::checked);
        EXPECT_EQ(checked.bytes, c.body ? c.body : "");
        EXPECT_EQ(checked.outside, c.logged == out);
        EXPECT_EQ(checked.error != 0, c.logged && c.logged != out);
    }
}

// The CA certificate file is the administrator's to place: a link to it is
// followed wherever it leads.
TEST_F(ChallengeFiles, TheCaCertificateMayBeALink) {
    kalvero_test::write_file(dir_.path() / "elsewhere/ca.pem", "CA-CERTIFICATE");
    std::filesystem::create_symlink(dir_.path() / "elsewhere/ca.pem", dir_.path() / "ca.pem");
    ca_cert_ = dir_.str("ca.pem");
    const auto answer = get("/root.pem");
    EXPECT_EQ(answer.response.result_int(), 200);
    EXPECT_EQ(answer.response.body(), "CA-CERTIFICATE");
}

}  // namespace
}  // namespace kalvero_server
