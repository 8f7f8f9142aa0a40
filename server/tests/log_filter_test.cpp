#include "base/log_filter.h"

#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

TEST(LogFilterTest, LevelFloorAcceptsNamesAndDigitsOnly) {
    const std::pair<const char*, std::optional<level_enum>> cases[] = {
        {"trace", lv::trace}, {"DEBUG", lv::debug}, {"Info", lv::info}, {"warn", lv::warn},
        {"error", lv::err},   {"1", lv::err},       {"3", lv::info},    {"5", lv::trace},
        {"off", std::nullopt}, {"0", std::nullopt}, {"6", std::nullopt}, {"verbose", std::nullopt},
        {"", std::nullopt},   {" info", std::nullopt}, {"warning", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_level_floor(text), expected) << text;
}

TEST(LogFilterTest, MostSpecificTargetDecidesOnModuleBoundaries) {
    const auto filter = LogFilter::parse("warn,a=debug,a::b=error,a::b::c=trace,x=off");
    const std::pair<const char*, level_enum> cases[] = {
        {"a", lv::debug},      {"a::z", lv::debug},     {"a::b", lv::err},  {"a::b::d", lv::err},
        {"a::b::c", lv::trace}, {"a::b::c::e", lv::trace}, {"ab", lv::warn}, {"a::bc", lv::debug},
        {"x", lv::off},        {"other", lv::warn},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(filter.level_for(target), expected) << target;
    // The floor caps what a directive allows.
    EXPECT_EQ(effective_level(filter, lv::info, "a::b::c"), lv::info);
    EXPECT_EQ(effective_level(filter, lv::info, "a::b"), lv::err);
}

TEST(LogFilterTest, UnreadableDirectivesAreReportedAndSkipped) {
    std::vector<std::string> problems;
    const auto filter = LogFilter::parse(" debug , ,a=loud,=info,b[span]=info,c=warn=x,d = error,,", &problems);
    EXPECT_EQ(filter.level_for("z"), lv::debug);
    EXPECT_EQ(filter.level_for("d"), lv::err);
    EXPECT_EQ(filter.level_for("a"), lv::debug);
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_NE(problems[0].find("a=loud"), std::string::npos);
    EXPECT_NE(problems[3].find("c=warn=x"), std::string::npos);
}

TEST(LogFilterTest, LaterDirectivesReplaceEarlierOnes) {
    const auto filter = LogFilter::parse(LogFilter::server_filter_text("info", "libpq=error,trace,libpq=warn"));
    EXPECT_EQ(filter.level_for("kalvero_server"), lv::trace);
    EXPECT_EQ(filter.level_for("libpq"), lv::warn);
    EXPECT_EQ(filter.level_for(std::string(http_library_target) + "::http"), lv::info);
}

}  // namespace
}  // namespace kalvero_server
