// Test helper: every named logger writes "<level> <target> <message>" lines
// into one string that the test can read, also while other threads log.
#pragma once

#include "log_target.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace kalvero_test {

// A sink into a string; readers take the same lock as the writers, so a test
// may poll the log while the server's threads write to it.
class StringSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        out_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        out_.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string out_;  // guarded by mutex_
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<StringSink>()) {
        sink_->set_pattern("%l %n %v");
        qrt_common::set_logger_factory([sink = sink_](const std::string& target) {
            auto l = std::make_shared<spdlog::logger>(target, sink);
            l->set_level(spdlog::level::trace);
            return l;
        });
    }
    // Loggers made from this capture write into it: drop them with it.
    ~LogCapture() { qrt_common::set_logger_factory(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<StringSink> sink_;
};

}  // namespace kalvero_test
