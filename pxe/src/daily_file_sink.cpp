#include "daily_file_sink.h"

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

namespace kalvero_pxe::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view current_infix = "_rCURRENT";
constexpr std::string_view rotated_infix = "_r";
constexpr std::string_view log_suffix = ".log";
// "yyyy-mm-dd_hh-mm-ss"
constexpr std::size_t stamp_length = 19;

std::tm local_tm(std::chrono::system_clock::time_point time) {
    return spdlog::details::os::localtime(std::chrono::system_clock::to_time_t(time));
}

int day_of(const std::tm& tm) {
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool is_stamp(std::string_view text) {
    static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != stamp_length) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

fs::path utf8_path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

DailyFileSink::DailyFileSink(fs::path directory, std::string base_name, std::size_t keep_files)
    : directory_(std::move(directory)), base_name_(std::move(base_name)), keep_files_(keep_files) {
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error) {
        throw spdlog::spdlog_ex("create log directory " + directory_.string() + ": " +
                                error.message());
    }
    auto now = std::chrono::system_clock::now();
    auto path = current_path();
    if (fs::exists(path, error)) {
        auto written = fs::last_write_time(path, error);
        if (!error) {
            auto written_sys = std::chrono::file_clock::to_sys(written);
            auto as_system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                written_sys);
            if (day_of(local_tm(as_system)) != day_of(local_tm(now))) {
                rotate(now);
                return;
            }
        }
    }
    current_day_ = day_of(local_tm(now));
    open_current();
    remove_old_files();
}

DailyFileSink::~DailyFileSink() = default;

fs::path DailyFileSink::current_path() const {
    return directory_ / utf8_path(base_name_ + std::string(current_infix) + std::string(log_suffix));
}

void DailyFileSink::open_current() {
    file_.close();
    file_.clear();
    file_.open(current_path(), std::ios::binary | std::ios::app);
    if (!file_) {
        throw spdlog::spdlog_ex("open log file " + current_path().string());
    }
}

void DailyFileSink::rotate(std::chrono::system_clock::time_point now) {
    file_.close();
    std::tm tm = local_tm(now);
    std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string stem = base_name_ + std::string(rotated_infix) + stamp;
    fs::path target = directory_ / utf8_path(stem + std::string(log_suffix));
    std::error_code error;
    // Two rotations within one second (restarts around midnight) must not
    // overwrite each other.
    for (int n = 1; fs::exists(target, error); ++n) {
        target = directory_ / utf8_path(stem + "_" + std::to_string(n) + std::string(log_suffix));
    }
    fs::rename(current_path(), target, error);
    current_day_ = day_of(tm);
    open_current();
    remove_old_files();
}

void DailyFileSink::remove_old_files() {
    std::vector<fs::path> rotated;
    std::string prefix = base_name_ + std::string(rotated_infix);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory_, error)) {
        auto name8 = entry.path().filename().u8string();
        std::string name(name8.begin(), name8.end());
        if (name.size() < prefix.size() + stamp_length + log_suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with(log_suffix) ||
            !is_stamp(std::string_view(name).substr(prefix.size(), stamp_length))) {
            continue;
        }
        rotated.push_back(entry.path());
    }
    if (rotated.size() <= keep_files_) {
        return;
    }
    // The stamp sorts by time, so the oldest files come first.
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + keep_files_ < rotated.size(); ++i) {
        fs::remove(rotated[i], error);
    }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time);
    if (day_of(local_tm(time)) != current_day_) {
        rotate(time);
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    // Every line reaches the file at once: the program has no orderly
    // shutdown that could flush a buffer later.
    file_.flush();
}

void DailyFileSink::flush_() { file_.flush(); }

}  // namespace kalvero_pxe::logging
