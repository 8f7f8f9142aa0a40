#include "base/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace kalvero_server {

namespace {

unsigned terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t len, std::function<void(const std::string&)> log_step)
    : ProgressBar(len, std::move(log_step), stderr, ::isatty(STDERR_FILENO) == 1, terminal_width(STDERR_FILENO)) {}

ProgressBar::ProgressBar(std::uint64_t len, std::function<void(const std::string&)> log_step, std::FILE* out,
                         bool terminal, unsigned width)
    : len_(len), log_step_(std::move(log_step)), out_(out), terminal_(terminal), width_(width) {
    if (terminal_) draw();
}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::render(std::uint64_t pos, std::uint64_t len, unsigned width) {
    const std::string counter = std::to_string(pos) + "/" + std::to_string(len);
    // The bar takes what the counter and its separating space leave, but at
    // least a few cells so a narrow terminal still shows movement.
    const std::size_t cells = std::max<std::size_t>(width > counter.size() + 1 ? width - counter.size() - 1 : 0, 10);
    const std::size_t filled = len == 0 ? cells : static_cast<std::size_t>(
        static_cast<long double>(std::min(pos, len)) * cells / static_cast<long double>(len));
    return std::string(filled, '#') + std::string(cells - filled, '-') + " " + counter;
}

void ProgressBar::draw() {
    // Leave the last column free: a line that fills the terminal exactly
    // wraps on some terminals and the next redraw lands one line lower.
    const std::string frame = render(pos_, len_, width_ > 1 ? width_ - 1 : width_);
    std::fprintf(out_, "\r%s", frame.c_str());
    std::fflush(out_);
}

void ProgressBar::advance(std::uint64_t steps) {
    if (finished_) return;
    pos_ = std::min(len_, pos_ + steps);
    if (terminal_) {
        draw();
    } else if (log_step_) {
        log_step_(std::to_string(pos_) + "/" + std::to_string(len_));
    }
}

void ProgressBar::finish() {
    if (finished_) return;
    finished_ = true;
    if (terminal_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

}  // namespace kalvero_server
