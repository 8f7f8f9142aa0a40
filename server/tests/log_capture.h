// Test helper: every named logger writes "<level> <target> <message>" lines
// into one string that the test can read.
#pragma once

#include "log_target.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace kalvero_test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %n %v");
        qrt_common::set_logger_factory([sink = sink_](const std::string& target) {
            auto l = std::make_shared<spdlog::logger>(target, sink);
            l->set_level(spdlog::level::trace);
            l->flush_on(spdlog::level::trace);
            return l;
        });
    }
    // Loggers made from this capture write into it: drop them with it.
    ~LogCapture() { qrt_common::set_logger_factory(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        sink_->flush();
        return out_.str();
    }
    void clear() { out_.str(""); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace kalvero_test
