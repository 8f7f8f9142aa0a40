// ACME challenge files of a kalvero-server in master mode, over HTTP: links
// in the challenge directory serve only what lies inside it.
#include "instance_fixture.h"

#include <filesystem>

namespace kalvero_test {
namespace {

using AcmeInstance = InstancesTest;

// The web root is a link (the administrator's choice). In the challenge
// directory, links lead to the server's own CA key, to /etc/passwd and back
// to a challenge file.
TEST_F(AcmeInstance, LinksOutOfTheChallengeDirectoryAreNotFollowed) {
    namespace fs = std::filesystem;
    const fs::path challenges = dir_.path() / "site/.well-known/acme-challenge";
    write_file(challenges / "tok-1", "challenge-text");
    fs::create_directory_symlink(dir_.path() / "site", dir_.path() / "webroot");
    fs::create_symlink(dir_.path() / "ca.key", challenges / "ca-key");
    fs::create_symlink("../../../ca.key", challenges / "ca-key-relative");
    fs::create_symlink("/etc/passwd", challenges / "passwd");
    fs::create_symlink("tok-1", challenges / "same");
    auto& server = start_server({}, {"webroot = \"" + dir_.str("webroot") + "\""});

    struct Case {
        const char* token;
        const char* answer;  // status and body
    };
    const Case cases[] = {
        {"tok-1", "200 challenge-text"},
        {"same", "200 challenge-text"},
        {"ca-key", "404 Not Found"},
        {"ca-key-relative", "404 Not Found"},
        {"passwd", "404 Not Found"},
    };
    for (const auto& c : cases) {
        const auto got = run_command("curl -s --max-time 10 -o - -w ' %{http_code}' 'http://127.0.0.1:" +
                                     std::to_string(server.port()) + "/.well-known/acme-challenge/" + c.token + "'");
        // Body first, then the status: turned round to read as the table.
        const auto space = got.out.rfind(' ');
        EXPECT_EQ(got.out.substr(space + 1) + " " + got.out.substr(0, space), c.answer) << c.token;
    }
    EXPECT_TRUE(server.log_has("leads out of the challenge directory")) << server.log();
    EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace kalvero_test
