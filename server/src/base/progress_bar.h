// A console progress bar for long start-up steps: "{wide_bar} {pos}/{len}",
// redrawn in place on standard error. It is drawn only when standard error is
// a terminal; otherwise every step is one log line instead, so a service's
// journal gets readable progress rather than carriage returns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kalvero_server {

class ProgressBar {
public:
    // `log_step` receives "pos/len" when the bar is not drawn.
    ProgressBar(std::uint64_t len, std::function<void(const std::string&)> log_step);
    // For tests: draws on `out` as a terminal `width` columns wide when
    // `terminal` is true.
    ProgressBar(std::uint64_t len, std::function<void(const std::string&)> log_step, std::FILE* out,
                bool terminal, unsigned width);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void advance(std::uint64_t steps);
    std::uint64_t position() const { return pos_; }
    // Leaves the finished bar on its line; the destructor does it too.
    void finish();

    // One frame of the bar, without the line control characters.
    static std::string render(std::uint64_t pos, std::uint64_t len, unsigned width);

private:
    void draw();

    std::uint64_t len_;
    std::uint64_t pos_ = 0;
    std::function<void(const std::string&)> log_step_;
    std::FILE* out_;
    bool terminal_;
    unsigned width_;
    bool finished_ = false;
};

}  // namespace kalvero_server
