// These tests change MACHINE_KEY; each test runs as a process of its own
// under ctest.
#include "config/secret.h"

#include "config/config_file.h"
#include "log_target.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>

namespace qrt_common {
namespace {

using testing::run_ok;
using testing::TempDir;
using testing::write_bytes;

// Lines that the secret code logs, as "level text".
class SecretLog {
public:
    // The sink keeps a reference to stream_, so stream_ is declared ahead of sink_: members are
    // built in declaration order. Lines show up here only if the secret code logs through the same
    // logger object that logger() gives here.
    SecretLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), logger_(logger("qrt_common::config")) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~SecretLog() {
        auto& sinks = logger_->sinks();
        // The logger can outlive this object, and a sink left in its list would write into a
        // destroyed stream_. Comparing pointers takes out just this sink and leaves the others in
        // place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string take() {
        logger_->flush();
        std::string text = stream_.str();
        // Emptying the buffer makes each call return only the lines logged since the call before,
        // so one case can't see another's output.
        stream_.str("");
        return text;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// The stored form of `plain` made by the openssl tool: the key is the first
// 32 bytes of `machine_key`, padded with zero bytes; the vector is all zeros.
std::string encrypt_with_openssl(const TempDir& dir, const std::string& machine_key, const std::string& plain) {
    std::string key = machine_key.substr(0, 32);
    // A shorter key is filled up and a longer one was cut above: "short" becomes 5 bytes plus 27
    // zeros, and a 36-character UUID loses its last four characters.
    key.resize(32, '\0');
    std::string hex;
    for (unsigned char c : key) {
        const char* digits = "0123456789abcdef";
        // High half first: 's' is 0x73 and gives "73". The loop variable must be unsigned, since a
        // negative char would index outside the digits.
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The text goes through a file, not the command line, so quotes or other shell characters in
    // it need no escaping. The name in the command is relative because run_ok changes into the
    // directory first.
    write_bytes(dir / "plain", plain);
    // The -A option keeps the base64 on one line. run_ok also returns standard error, so the tool
    // must print nothing else or the stored text is spoiled.
    std::string body = run_ok(dir.path(), "openssl enc -aes-256-cbc -K " + hex +
                                              " -iv 00000000000000000000000000000000 -base64 -A -in plain");
    return "00" + body;
}

TEST(DecryptSecret, OpensWhatOpensslEncryptedUnderTheMachineKey) {
    TempDir dir;
    SecretLog log;
    struct Case {
        std::string machine_key;
        std::string plain;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", "proxy-password"},
        {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", "p\u00e4ssw\u00f6rd \u20ac"},
        {"short", std::string(100, 'x')},
        {"", "before any load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine_key);
        MACHINE_KEY().set(c.machine_key);
        std::string stored = encrypt_with_openssl(dir, c.machine_key, c.plain);
        EXPECT_EQ(decrypt_secret(stored), c.plain);
        // White space around the body does not count.
        EXPECT_EQ(decrypt_secret("00 \n" + stored.substr(2) + "\r\n"), c.plain);
        // Success must log nothing. The call also empties the log for the check of the changed key
        // below.
        EXPECT_EQ(log.take(), "");

        MACHINE_KEY().set(c.machine_key + "-changed");
        // The suffix alters the key only when it starts within the first 32 bytes: "short-changed"
        // differs from byte 5 on, while a 32-character key stays the same. Keys and texts are
        // fixed, so the wrong key fails in the same way on each run; a new short case has to fail
        // at the decrypting step too, not at the UTF-8 check.
        if (c.machine_key.size() < 32) {
            EXPECT_EQ(decrypt_secret(stored), "");
            EXPECT_EQ(log.take().rfind("error decrypt error: ", 0), 0u);
        } else {
            EXPECT_EQ(decrypt_secret(stored), c.plain);  // the added text lies beyond the key
        }
    }

    // Only the first 32 bytes of a UUID make the key.
    MACHINE_KEY().set("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    std::string stored = encrypt_with_openssl(dir, MACHINE_KEY().get(), "shared");
    // Only the last four characters differ, at positions 32 to 35, so the key is unchanged. The
    // next key differs in its first character and must fail.
    MACHINE_KEY().set("3d1219c7-c4c5-404a-aa1f-6d2a48ad0000");
    EXPECT_EQ(decrypt_secret(stored), "shared");
    MACHINE_KEY().set("4d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    EXPECT_EQ(decrypt_secret(stored), "");
}

TEST(DecryptSecret, FailuresGiveTheEmptyTextAndOneLogLine) {
    TempDir dir;
    MACHINE_KEY().set("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
    std::string valid = encrypt_with_openssl(dir, MACHINE_KEY().get(), "secret");
    // This text decrypts correctly and fails only at the later UTF-8 check, which has a log prefix
    // of its own.
    std::string not_utf8 = encrypt_with_openssl(dir, MACHINE_KEY().get(), "ok\xFF\xFE");
    std::string body = valid.substr(2);

    struct Case {
        std::string stored;
        std::string log_start;  // empty: no line at all
    };
    // An empty stored text is no failure and logs nothing. The version must be the very first two
    // characters, so a leading space breaks it, although space after the version is accepted. The
    // damaged bodies are one character short, split by a space, or have "=" in the middle; four
    // base64 characters give three bytes, which is less than a cipher block.
    const Case cases[] = {
        {"", ""},
        {"0", "error decrypt error: Invalid version\n"},
        {"00", "error decrypt error: Invalid version\n"},
        {" " + valid, "error decrypt error: Invalid version\n"},
        {"01" + body, "error decrypt error: Invalid version\n"},
        {"00" + body.substr(0, body.size() - 1), "error decrypt error: "},
        {"00" + body.substr(0, 8) + " " + body.substr(8), "error decrypt error: "},
        {"00" + body.substr(0, 4) + "=" + body.substr(5), "error decrypt error: "},
        {"00QUJD", "error decrypt error: "},
        {"00   ", "error decrypt error: "},
        {not_utf8, "error decrypt UTF8 error: "},
    };
    SecretLog log;
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_secret(c.stored), "") << '"' << c.stored << '"';
        std::string lines = log.take();
        if (c.log_start.empty()) {
            EXPECT_EQ(lines, "") << '"' << c.stored << '"';
        } else {
            // rfind with position 0 tests for a prefix, so only the stable start of the message is
            // fixed and the library's own error text may vary.
            EXPECT_EQ(lines.rfind(c.log_start, 0), 0u) << '"' << c.stored << "\": " << lines;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        }
    }
    // A valid text still opens after all the failures, so none of them leaves state behind.
    EXPECT_EQ(decrypt_secret(valid), "secret");
}

}  // namespace
}  // namespace qrt_common
