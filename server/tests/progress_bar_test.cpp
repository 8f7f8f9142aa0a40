/*
 * Checks the text of the progress bar twice: render() on its own, then whole bars drawing into a
 * temporary file or calling a log callback. The terminal flag picks one of the two outputs, and
 * the tests check that the other stays empty.
 */
#include "base/progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalvero_server {
namespace {

TEST(ProgressBar, RendersBarAndCounterToWidth) {
    struct Case {
        std::uint64_t pos, len;
        unsigned width;
        std::string frame;
    };
    // The bar gets what the counter and one space leave. For 12345/100000 at width 30 the counter
    // takes 12, so 17 cells remain, and 12345 * 17 / 100000 rounds down to 2 filled.
    const Case cases[] = {
        {0, 4, 20, "---------------- 0/4"},
        {2, 4, 20, "########-------- 2/4"},
        {4, 4, 20, "################ 4/4"},
        // Nothing to do is a full bar; a terminal too narrow keeps ten cells.
        {0, 0, 20, "################ 0/0"},
        {1, 3, 5, "###------- 1/3"},
        {12345, 100000, 30, "##--------------- 12345/100000"},
    };
    for (const auto& c : cases) {
        const std::string frame = ProgressBar::render(c.pos, c.len, c.width);
        EXPECT_EQ(frame, c.frame) << c.pos << "/" << c.len << " width " << c.width;
    }
}

// The flush and rewind let the same handle read back what the bar wrote from the start of the
// file.
std::string drawn(std::FILE* out) {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
    return text;
}

TEST(ProgressBar, RedrawsInPlaceOnATerminal) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::vector<std::string> logged;
    {
        // Width 21 gives frames of 20 characters, so the last column stays free.
        ProgressBar bar(2, [&](const std::string& step) { logged.push_back(step); }, out, true, 21);
        bar.advance(1);
        bar.advance(1);
    }
    EXPECT_EQ(drawn(out), "\r---------------- 0/2\r########-------- 1/2\r################ 2/2\n");
    EXPECT_TRUE(logged.empty());
    std::fclose(out);
}

TEST(ProgressBar, LogsEachStepWhenNotATerminal) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::vector<std::string> logged;
    {
        ProgressBar bar(25000, [&](const std::string& step) { logged.push_back(step); }, out, false, 80);
        bar.advance(10000);
        bar.advance(10000);
        bar.advance(5000);
        bar.finish();
        bar.advance(1);  // after the end nothing more is said
    }
    EXPECT_EQ(drawn(out), "");
    EXPECT_EQ(logged, (std::vector<std::string>{"10000/25000", "20000/25000", "25000/25000"}));
    std::fclose(out);
}

}  // namespace
}  // namespace kalvero_server
