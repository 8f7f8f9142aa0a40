/*
 * Pins the exact results of version_number, read_machine_id and the Unicode text helpers, mostly
 * at their edges. Malformed version parts count as zero instead of failing, while a machine id
 * file with invalid UTF-8 is passed over for the next one. The machine id tests work on files in a
 * temporary directory and never read the host's own id.
 */
#include "config/version.h"

#include "shell_fixture.h"
#include "unicode_text.h"

#include <gtest/gtest.h>

namespace qrt_common {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(VersionNumber, WeighsComponentsAndIgnoresWhatDoesNotParse) {
    struct Case {
        const char* text;
        std::int64_t number;
    };
    // Each component is added after multiplying the sum so far by 10000: 1.2.3 gives 1 * 10^8 + 2
    // * 10^4 + 3. Weight thus depends on how many components follow, and 1.10000 equals 2.0. Text
    // from a dash on is dropped, and one leading plus sign is accepted. The last case wraps modulo
    // 2^64: 10^20 - 1 less five times 2^64.
    const Case cases[] = {
        {"1.2.3", 100020003},
        {"2.6.1216", 200061216},
        {"1.2.3-beta.4", 100020003},
        {"", 0},
        {"-1.2", 0},
        {"1..3", 100000003},
        {"1.2.", 100020000},
        {"1.x", 10000},
        {"r1.2", 2},
        {"1. 2", 10000},
        {"1.+2", 10002},
        {"1.++2", 10000},
        {"1.+", 10000},
        {"1.10000", 20000},
        {"2.0", 20000},
        {"10000.0", 100000000},
        {"1.0.0", 100000000},
        {"9223372036854775808.1", 1},  // a component beyond int64 counts 0
        {"9999.9999.9999.9999.9999", 7766279631452241919},
    };
    for (const auto& c : cases) EXPECT_EQ(version_number(c.text), c.number) << '"' << c.text << '"';
}

TEST(MachineId, ReadsTheFirstReadableFileTrimmed) {
    TempDir dir;
    auto first = dir / "dbus-machine-id";
    auto second = dir / "etc-machine-id";
    auto missing = dir / "missing";
    write_bytes(second, std::string("3d1219c7c4c5404aaa1f6d2a48adfda4\n"));

    // An empty first file is an answer: the second one is not consulted.
    write_bytes(first, std::string(""));
    EXPECT_EQ(read_machine_id(first, second).value(), "");

    // An em space and a no-break space surround the id, so trimming must know Unicode white space,
    // not just ASCII.
    write_bytes(first, std::string("\xE2\x80\x83 abc \t\xC2\xA0\n"));
    EXPECT_EQ(read_machine_id(first, second).value(), "abc");

    EXPECT_EQ(read_machine_id(missing, second).value(), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    // Invalid UTF-8 counts as unreadable, so the second file answers.
    write_bytes(first, std::string("ab\xFF\xFE"));
    EXPECT_EQ(read_machine_id(first, second).value(), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    auto neither = read_machine_id(missing, dir / "also-missing");
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().kind(), CommonError::Kind::IO);
    EXPECT_EQ(neither.error().to_string(), "No such file or directory (os error 2)");
}

TEST(UnicodeText, TrimsWhiteSpaceAndFindsInvalidSequences) {
    EXPECT_EQ(trim_white_space(" \u3000\u2029x y\u0085\u200A"), "x y");
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero width space is not white space
    // A lone lead byte at the end is kept: it is no complete character, though 0xC2 also begins
    // white space such as U+0085.
    EXPECT_EQ(trim_white_space(" \xC2"), "\xC2");
    EXPECT_EQ(trim_white_space("  "), "");
    // The offset is that of the first byte of the bad sequence, so the text cut short below gives
    // 3 and not its length, 5.
    EXPECT_EQ(invalid_utf8_offset("ok \xC3\xA9"), std::nullopt);
    EXPECT_EQ(invalid_utf8_offset("ab\xC0\xAF"), 2u);         // overlong '/'
    EXPECT_EQ(invalid_utf8_offset("a\xED\xA0\x80"), 1u);      // surrogate
    EXPECT_EQ(invalid_utf8_offset("a\xF4\x90\x80\x80"), 1u);  // above U+10FFFF
    EXPECT_EQ(invalid_utf8_offset("abc\xE2\x82"), 3u);        // cut short
}

}  // namespace
}  // namespace qrt_common
