#include "base/log_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kalvero_server {
namespace {

struct Case {
    const char* name;
    std::string message;
    std::size_t max_bytes;
    std::string written;
};

const Case cases[] = {
    {"PlainTextStaysAsItIs", "peer 123 at 10.0.0.1:5000 \\ \"ÄRGER\"", 64, "peer 123 at 10.0.0.1:5000 \\ \"ÄRGER\""},
    {"LineBreaksAndTabsGetTheirLetters", "a\nb\rc\td", 64, "a\\nb\\rc\\td"},
    {"OtherControlBytesGetHex", std::string("\x1b[31m\x7f\x01", 7) + std::string(1, '\0'), 64,
     "\\x1b[31m\\x7f\\x01\\x00"},
    {"ExactlyAtTheLimitIsWhole", "abcd", 4, "abcd"},
    {"LongerIsCutWithANote", "abcdef", 4, "abcd [... 2 more bytes]"},
    {"AnEscapeIsNeverCutInTwo", "abc\n", 4, "abc [... 1 more bytes]"},
    {"EscapesCountTowardTheLimit", "\n\n\n", 4, "\\n\\n [... 1 more bytes]"},
    {"ACharacterIsNeverCutInTwo", "ab\xc3\x84", 3, "ab [... 2 more bytes]"},
    {"AFourByteCharacterComesOffWhole", "a\xf0\x9f\x98\x80z", 4, "a [... 5 more bytes]"},
    {"StrayContinuationBytesNeverEatAnEscape", "\n\x80\x80", 3, "\\n [... 2 more bytes]"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LogLineText : public testing::TestWithParam<Case> {};

TEST_P(LogLineText, EscapesAndCuts) {
    const auto& c = GetParam();
    EXPECT_EQ(log_line_text(c.message, c.max_bytes), c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLineText, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvero_server
