/*
 * Feeds pickle bytes to unpickle_to_text and base64 text to decode_base64, and compares the text
 * or the failure that comes back. One test takes its pickles from python3 and so checks against a
 * real writer; the others spell the opcodes out by hand and reach input that no pickler writes.
 * Hand-written pickles that must be refused are checked by a fragment of the error message. The
 * tests share no state and can run in any order.
 */
#include "store/base64.h"
#include "store/pickle.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kalvero_server {
namespace {

using namespace std::string_literals;  // pickles hold NUL bytes

// Takes two digits at a time, so "6869" gives "hi"; an odd last digit is dropped. The test is i +
// 1 < size and not i < size - 1, which would wrap around for an empty string.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Every value make_pickles.py writes, in every protocol of Debian's python3,
// reads back as Python's own str() of it, or is refused when the pickle
// calls a class to rebuild the value.
TEST(Pickle, ReadsWhatPythonWritesInEveryProtocol) {
    const auto generated = kalvero_test::run_command(std::string("/usr/bin/python3 ") + KALVERO_SOURCE_DIR +
                                                     "/server/tests/make_pickles.py");
    ASSERT_EQ(generated.status, 0);
    std::istringstream lines(generated.out);
    std::string protocol, pickle_hex, expected;
    int cases = 0, protocols_seen = 0;
    std::string last_protocol;
    while (lines >> protocol >> pickle_hex >> expected) {
        ++cases;
        // Counts changes of protocol from one line to the next, not distinct protocols: 0 0 1 0
        // would count 3. The 6 expected below therefore needs the script to print its cases
        // grouped by protocol.
        if (protocol != last_protocol) ++protocols_seen, last_protocol = protocol;
        const auto text = unpickle_to_text(from_hex(pickle_hex));
        if (expected == "refused") {
            EXPECT_FALSE(text) << "protocol " << protocol << ": " << pickle_hex;
            continue;
        }
        ASSERT_TRUE(text) << "protocol " << protocol << ": " << pickle_hex << ": " << text.error().text_with_causes();
        // The first character of the field is no hex digit of the text. With it the field is a
        // word even for an empty text; without it >> would take the next line's protocol instead.
        EXPECT_EQ(*text, from_hex(expected.substr(1))) << "protocol " << protocol << ": " << pickle_hex;
    }
    EXPECT_EQ(protocols_seen, 6);  // 0 to 5
    EXPECT_GT(cases, 0);
}

// The INT opcode also carries booleans: 01 and 00 are True and False, while 0042 stays a number.
// LONG1 bytes are little-endian two's complement, so 00 80 is 0x8000, which is -32768.
TEST(Pickle, ProtocolZeroBooleansAndTextIntegers) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"I01\n.", "True"},
        {"I00\n.", "False"},
        {"I0042\n.", "42"},
        {"I-7\n.", "-7"},
        {"L123456789012345678901234567890L\n.", "123456789012345678901234567890"},
        {"N.", "None"},
        {"\x8a\x00."s, "0"},  // LONG1 of no bytes
        {"\x8a\x02\x00\x80."s, "-32768"},
        {"Vabc\\u00e9\n.", "abc\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto text = unpickle_to_text(c.bytes);
        ASSERT_TRUE(text) << c.text << ": " << text.error().text_with_causes();
        EXPECT_EQ(*text, c.text);
    }
}

// What a hostile setting could hold: each is refused, nothing is run.
TEST(Pickle, RefusesHostileAndMalformedInput) {
    struct Case {
        const char* what;
        std::string bytes;
        // Part of the message, so that a case cannot pass by failing for another cause. For
        // example, the X case claims 0x64 = 100 bytes with 4 left, and the LONG4 case claims 65536
        // and is refused for its size though nothing follows.
        const char* reason;
    } cases[] = {
        {"class by name", "cos\nsystem\n(S'true'\ntR.", "class references are refused"},
        {"class from the stack", std::string("\x80\x04\x8c\x02os\x8c\x06system\x93.", 15), "class references are refused"},
        {"reduce", "N)R.", "object construction is refused"},
        {"build", "N}b.", "object construction is refused"},
        {"new object", "N)\x81.", "object construction is refused"},
        {"inst", "(ibuiltins\nobject\n.", "class references are refused"},
        {"obj", "(N)o.", "object construction is refused"},
        {"persistent id", "Pabc\n.", "persistent ids are refused"},
        {"extension", "\x82\x01.", "extension codes are refused"},
        {"trailing bytes", "N.N", "trailing bytes after the pickled value"},
        {"no stop", "N", "pickle data was truncated"},
        {"empty", "", "pickle data was truncated"},
        {"text past the end", std::string("X\x64\x00\x00\x00" "abc.", 9), "reaches past the end"},
        {"bytes8 past the end", std::string("\x8e\xff\xff\xff\xff\xff\xff\xff\x7f.", 10), "reaches past the end"},
        {"frame past the end", std::string("\x95\x10\x00\x00\x00\x00\x00\x00\x00N.", 11), "frame reaches past the end"},
        {"long4 too large", std::string("\x8b\x00\x00\x01\x00", 5), "too large"},
        {"memo miss", "h\x05.", "memo key 5 not found"},
        {"two values", "NN.", "exactly one value"},
        {"protocol 6", "\x80\x06N.", "unsupported pickle protocol 6"},
        {"not UTF-8", std::string("\x8c\x01\xff.", 4), "not valid UTF-8"},
        {"unhashable key", "}]I1\ns.", "unhashable key"},
    };
    for (const auto& c : cases) {
        auto text = unpickle_to_text(c.bytes);
        ASSERT_FALSE(text) << c.what << " gave " << *text;
        EXPECT_NE(text.error().message().find(c.reason), std::string::npos)
            << c.what << ": " << text.error().message();
    }
}

TEST(Pickle, CapsDepthAndSize) {
    // Lists nested past the depth cap: ']' * n, then 'a' * (n - 1).
    const std::size_t n = max_pickle_depth + 10;
    // Each 'a' folds the top list into the one below, as "]]]aa." nests three. One value is left
    // at the end, so the nesting is what gets refused and not the number of values.
    auto deep = unpickle_to_text(std::string(n, ']') + std::string(n - 1, 'a') + ".");
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message().find("nested too deeply"), std::string::npos);

    // Each level holds the one below twice through the memo, so the text
    // doubles per level: a few hundred bytes of input would render as
    // gigabytes.
    std::string doubling = "]q\x00" "0"s;
    // Each level takes 9 bytes and pops its list again, so the stack is empty between levels and
    // the memo alone links them. Memo 40 (0x28) then holds 2^40 innermost lists.
    for (int level = 1; level <= 40; ++level) {
        doubling += "(h" + std::string(1, static_cast<char>(level - 1)) + "h" +
                    std::string(1, static_cast<char>(level - 1)) + "lq" + std::string(1, static_cast<char>(level)) + "0";
    }
    doubling += "h\x28.";
    auto wide = unpickle_to_text(doubling);
    ASSERT_FALSE(wide);
    EXPECT_NE(wide.error().message().find("too large"), std::string::npos) << wide.error().message();

    // There is no stop opcode, so without a cap on the input this would fail as truncated.
    auto huge = unpickle_to_text(std::string(max_pickle_bytes + 1, 'N'));
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("too large"), std::string::npos);
}

TEST(Pickle, SelfReferenceRendersAsPythonDoes) {
    // l = []; l.append(l)
    auto text = unpickle_to_text("]q\x00h\x00" "a."s);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "[[...]]");
}

// The last two digits before the padding must leave no stray bits: '8' is 60 = 111100 and passes,
// '9' is 61 = 111101 and is refused, as is the 'l' (37) in "aGl=".
TEST(Base64, DecodesOnlyTheStrictForm) {
    EXPECT_EQ(decode_base64("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decode_base64("aGk=").value(), "hi");
    EXPECT_EQ(decode_base64("aGVs").value(), "hel");
    EXPECT_EQ(decode_base64("").value(), "");
    for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8==", "aG=sbG8=", "a===", "aGVsbG9=", "aGl=", "not base64!", "aGVs\n"}) {
        EXPECT_FALSE(decode_base64(bad)) << bad;
    }
}

}  // namespace
}  // namespace kalvero_server
