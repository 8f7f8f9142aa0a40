// A file sink that starts a new file when the local day changes. The file
// being written is "<base>_rCURRENT.log"; at rotation it is renamed to
// "<base>_r<yyyy-mm-dd_hh-mm-ss>.log" (the moment of the rotation) and only
// the newest rotated files are kept. spdlog's own daily sink names files by
// date and cannot keep this layout.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <string>

namespace kalvero_pxe::logging {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws spdlog_ex when the directory or the file cannot be used. A
    // current file left by an earlier run is continued when it was last
    // written today, else rotated first.
    DailyFileSink(std::filesystem::path directory, std::string base_name, std::size_t keep_files);
    ~DailyFileSink() override;

    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    std::filesystem::path current_path() const;

protected:
    // The day of each record decides the rotation, so records carry time.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_current();
    void rotate(std::chrono::system_clock::time_point now);
    void remove_old_files();

    std::filesystem::path directory_;
    std::string base_name_;
    std::size_t keep_files_;
    std::ofstream file_;
    int current_day_ = 0;  // local date of the current file as yyyymmdd
};

}  // namespace kalvero_pxe::logging
