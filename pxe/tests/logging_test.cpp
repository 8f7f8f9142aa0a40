/*
 * Feeds the log filter, the line formatter and the daily file sink fixed input and compares what
 * comes out. Formatted lines go through split_line, which uses has_shape to accept a timestamp of
 * unknown value, so level, source and message can be compared exactly. The sink tests don't wait
 * for a day to pass: they log messages with times in the future or move a file's write time back,
 * then list the directory and read the files. The environment test changes a variable of the whole
 * process and unsets it before its last check.
 */
#include "logging.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <set>
#include <string_view>

#include "daily_file_sink.h"

namespace kalvero_pxe::logging {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

// True when text has the shape: 'd' stands for a digit, 's' for + or -, any
// other character for itself.
bool has_shape(std::string_view text, std::string_view shape) {
    // Equal lengths come first: the loop indexes text by the shape's length, and trailing
    // characters must not pass.
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' or 's' in the shape can't stand for itself, so literal parts of a shape must do
        // without these two letters, as "kalvero_pxe_r" and ".log" do.
        bool ok = shape[i] == 'd'   ? text[i] >= '0' && text[i] <= '9'
                  : shape[i] == 's' ? text[i] == '+' || text[i] == '-'
                                    : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

struct LineParts {
    std::string level, source, message;
};

// Splits "[stamp] LEVEL [source] message\n"; nothing when the line has
// another shape.
std::optional<LineParts> split_line(std::string_view line) {
    constexpr std::string_view stamp = "[dddd-dd-dd dd:dd:dd.dddddd sdd:dd] ";
    // The stamp shape is 36 characters long and ends in a space. A line of just the stamp
    // therefore fails the newline test, which leaves at least one character for remove_suffix
    // after the prefix is gone.
    if (line.size() < stamp.size() || !has_shape(line.substr(0, stamp.size()), stamp) ||
        !line.ends_with('\n')) {
        return std::nullopt;
    }
    line.remove_prefix(stamp.size());
    line.remove_suffix(1);
    auto open = line.find(" [");
    // The search for the closing bracket starts at the opening one, so close is at least open + 2
    // and the length below can't wrap. For "INFO [pxe\src\main:95] Start", open is 4 and close is
    // 21, which gives a source of 15 characters from position 6.
    auto close = line.find("] ", open == line.npos ? 0 : open);
    if (open == line.npos || close == line.npos) {
        return std::nullopt;
    }
    return LineParts{std::string(line.substr(0, open)),
                     std::string(line.substr(open + 2, close - open - 2)),
                     std::string(line.substr(close + 2))};
}

TEST(LogFilter, ParsesDefaultAndModuleEntries) {
    struct Case {
        std::string spec;
        std::string target;
        level_enum expected;
    };
    // An entry covers its module and what lies below it after "::", so "kalvero_pxe::dhcp" covers
    // dhcp::server but not dhcp_server. Where two entries fit, the longer one decides. A target
    // that no entry fits gets the default level, or off when the spec has none. Spaces and the
    // case of level names don't matter.
    const Case cases[] = {
        {"info", "kalvero_pxe::dhcp::server", level_enum::info},
        {"WARN", "kalvero_pxe", level_enum::warn},
        {"info,kalvero_pxe::dhcp=trace", "kalvero_pxe::dhcp::server", level_enum::trace},
        {"info,kalvero_pxe::dhcp=trace", "kalvero_pxe::dhcp_server", level_enum::info},
        {"error,kalvero_pxe=debug,kalvero_pxe::tftp=off", "kalvero_pxe::tftp::server::server",
         level_enum::off},
        {"error,kalvero_pxe=debug,kalvero_pxe::tftp=off", "kalvero_pxe", level_enum::debug},
        {"kalvero_pxe::dhcp::server=info", "kalvero_pxe", level_enum::off},
        {" debug , kalvero_pxe = error ", "kalvero_pxe::dhcp_server", level_enum::err},
    };
    for (const auto& c : cases) {
        auto filter = parse_log_filter(c.spec);
        ASSERT_TRUE(filter) << c.spec;
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.spec << " / " << c.target;
    }
}

TEST(LogFilter, InvalidSpecsAreRefusedAndTheEnvironmentFallsBackToDebug) {
    // One bad entry refuses the whole spec. An empty module part counts as bad too, as in "=info"
    // and "a::=info", and so does a hyphen in a module name.
    for (std::string spec : {"", ",", "verbose", "kalvero_pxe=loud", "=info", "a::=info",
                             "kalvero-pxe=info", "info=kalvero_pxe=debug"}) {
        EXPECT_FALSE(parse_log_filter(spec)) << spec;
    }
    ::setenv(log_filter_variable, "nonsense", 1);
    EXPECT_EQ(log_filter_from_env().level_for("kalvero_pxe"), level_enum::debug);
    ::setenv(log_filter_variable, "trace", 1);
    // This middle step shows that the variable is really read; the checks around it would also
    // pass with a fixed debug level.
    EXPECT_EQ(log_filter_from_env().level_for("kalvero_pxe"), level_enum::trace);
    ::unsetenv(log_filter_variable);
    EXPECT_EQ(log_filter_from_env().level_for("kalvero_pxe"), level_enum::debug);
}

TEST(LogLine, ShowsLocalTimeOffsetLevelAndSourceWithBackslashes) {
    EXPECT_EQ(source_name("pxe/src/main.cpp"), "pxe\\src\\main");
    EXPECT_EQ(source_name("pxe/src/dhcp/server.cpp"), "pxe\\src\\dhcp\\server");
    // Whatever stands before the "pxe" directory is dropped, so the name doesn't depend on where
    // the build ran.
    EXPECT_EQ(source_name("/home/build/kalvero/pxe/src/dhcp/packet.cpp"),
              "pxe\\src\\dhcp\\packet");
    // A default source_loc carries a null file name, which is how the last message of this test
    // gets its "<unnamed>:0".
    EXPECT_EQ(source_name(nullptr), "<unnamed>");

    auto formatter = make_line_formatter("\n");
    const std::pair<level_enum, std::string> levels[] = {
        {level_enum::err, "ERROR"}, {level_enum::warn, "WARN"},   {level_enum::info, "INFO"},
        {level_enum::debug, "DEBUG"}, {level_enum::trace, "TRACE"},
    };
    for (const auto& [level, name] : levels) {
        spdlog::details::log_msg msg(spdlog::source_loc{"pxe/src/main.cpp", 95, "f"}, "kalvero_pxe",
                                     level, "Start TFTP server");
        spdlog::memory_buf_t out;
        formatter->format(msg, out);
        std::string line(out.data(), out.size());
        auto parts = split_line(line);
        ASSERT_TRUE(parts) << line;
        EXPECT_EQ(parts->level, name);
        EXPECT_EQ(parts->source, "pxe\\src\\main:95");
        EXPECT_EQ(parts->message, "Start TFTP server");
    }
    spdlog::details::log_msg unknown(spdlog::source_loc{}, "kalvero_pxe", level_enum::info, "x");
    spdlog::memory_buf_t out;
    formatter->format(unknown, out);
    EXPECT_NE(std::string(out.data(), out.size()).find("] INFO [<unnamed>:0] x"),
              std::string::npos);
}

// Picks a random directory name for each test but doesn't create the directory. That is left to
// the sink, so files() may be called only after a sink has been constructed, or the iterator
// throws.
class DailyFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("kpxe-log-" + std::to_string(seed()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The set sorts the names. With one prefix and zero-padded dates, name order is also time
    // order, which lets the rotation test take the oldest and newest file from the two ends.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The message keeps a view of the text, not a copy. A temporary string passed here lives until
    // the end of the full expression, so the result has to be logged in that same statement.
    static spdlog::details::log_msg message_at(std::chrono::system_clock::time_point time,
                                               std::string_view text) {
        spdlog::details::log_msg msg(time, spdlog::source_loc{}, "t", level_enum::info, text);
        return msg;
    }

    fs::path dir_;
};

TEST_F(DailyFileSinkTest, RotatesOnANewDayAndKeepsTheNewestSix) {
    using namespace std::chrono;
    auto now = system_clock::now();
    {
        // The inner scope destroys the sink before the directory is listed and the files are read.
        DailyFileSink sink(dir_, "kalvero_pxe", 6);
        sink.set_formatter(make_line_formatter("\n"));
        sink.log(message_at(now, "day 0"));
        // Nine messages on nine days cause eight rotations, for days 0 to 7. Keeping six of these
        // leaves days 2 to 7, with day 8 in the current file.
        for (int day = 1; day <= 8; ++day) {
            sink.log(message_at(now + hours(24 * day), "day " + std::to_string(day)));
        }
    }
    auto names = files();
    ASSERT_EQ(names.count("kalvero_pxe_rCURRENT.log"), 1u);
    // Taken out so that only dated files remain for the count, the shape check and the two ends of
    // the set.
    names.erase("kalvero_pxe_rCURRENT.log");
    EXPECT_EQ(names.size(), 6u);

    for (const auto& name : names) {
        EXPECT_TRUE(has_shape(name, "kalvero_pxe_rdddd-dd-dd_dd-dd-dd.log")) << name;
    }
    // The newest rotated file holds day 7; day 8 is still current.
    std::ifstream last(dir_ / *names.rbegin());
    std::string line;
    std::getline(last, line);
    EXPECT_NE(line.find("day 7"), std::string::npos) << line;
    std::ifstream first(dir_ / *names.begin());
    std::getline(first, line);
    EXPECT_NE(line.find("day 2"), std::string::npos) << line;
    std::ifstream current(dir_ / "kalvero_pxe_rCURRENT.log");
    std::getline(current, line);
    EXPECT_NE(line.find("day 8"), std::string::npos) << line;
}

TEST_F(DailyFileSinkTest, ContinuesTodaysFileAndRotatesAStaleOneAtStart) {
    {
        DailyFileSink sink(dir_, "boot", 6);
        sink.set_formatter(make_line_formatter("\n"));
        sink.log(message_at(std::chrono::system_clock::now(), "first run"));
    }
    {
        // A second sink on the same day goes on with the existing current file, so no dated file
        // appears.
        DailyFileSink sink(dir_, "boot", 6);
        sink.set_formatter(make_line_formatter("\n"));
        sink.log(message_at(std::chrono::system_clock::now(), "second run"));
    }
    EXPECT_EQ(files(), std::set<std::string>{"boot_rCURRENT.log"});

    auto current = dir_ / "boot_rCURRENT.log";
    // Two full days back puts the file on an earlier date whatever the time of day is now.
    fs::last_write_time(current, fs::last_write_time(current) - std::chrono::hours(48));
    // Nothing is logged through this sink: constructing it is enough to rotate the stale file and
    // leave a new, empty current one.
    DailyFileSink sink(dir_, "boot", 6);
    auto names = files();
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count("boot_rCURRENT.log"), 1u);
    EXPECT_EQ(fs::file_size(current), 0u);
}

}  // namespace
}  // namespace kalvero_pxe::logging
