#include "base/log_file.h"

#include "common_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvero_server {

namespace {

// Lines travel to the file through a buffer of this size; a line that does
// not fit flushes it first.
constexpr std::size_t file_buffer_bytes = 8192;

int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Writes everything or gives up; a failed write loses the data, by design.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
    return std::filesystem::path(path.string() + "." + std::to_string(n));
}

}  // namespace

std::shared_ptr<LogWriter> LogWriter::start(const LogFileSettings& settings, std::string& error) {
    const int fd = open_log(settings.path);
    if (fd < 0) {
        const int errnum = errno;
        error = "open " + settings.path.string() + ": " + qrt_common::os_error_text(errnum);
        return nullptr;
    }
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto writer = std::make_shared<LogWriter>(Token{}, settings, fd, size);
    // The thread keeps the writer alive, so a stop that times out can leave it
    // running detached without a dangling object.
    writer->thread_ = std::thread([self = writer] { self->run(); });
    return writer;
}

LogWriter::LogWriter(Token, const LogFileSettings& settings, int fd, std::uint64_t size)
    : settings_(settings), fd_(fd), size_(size), paused_(settings.start_paused) {
    buffer_.reserve(file_buffer_bytes);
}

LogWriter::~LogWriter() {
    // Only the writer thread itself can drop the last reference while running.
    if (thread_.joinable()) thread_.detach();
    if (fd_ >= 0) ::close(fd_);
}

bool LogWriter::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (stop_ || queue_.size() >= settings_.max_queued_lines) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

void LogWriter::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake_.notify_one();
}

void LogWriter::stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    stop_ = true;
    paused_ = false;
    wake_.notify_one();
    const bool ended = ended_cv_.wait_for(lock, wait, [&] { return ended_; });
    if (thread_released_ || thread_.get_id() == std::this_thread::get_id()) return;
    thread_released_ = true;
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

std::uint64_t LogWriter::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || (!paused_ && !queue_.empty()); });
        std::deque<std::string> batch;
        batch.swap(queue_);
        const bool stopping = stop_;
        lock.unlock();
        for (const auto& line : batch) write_line(line);
        lock.lock();
        if (queue_.empty()) {
            lock.unlock();
            flush_buffer();
            lock.lock();
            if (stopping && queue_.empty()) break;
        }
    }
    ended_ = true;
    ended_cv_.notify_all();
}

void LogWriter::write_line(const std::string& line) {
    if (size_ >= settings_.rotate_bytes) rotate();
    // After a failed reopen (directory gone) every line retries, so logging
    // resumes once the directory is back.
    if (fd_ < 0) reopen();
    if (fd_ < 0) return;
    if (buffer_.size() + line.size() > file_buffer_bytes) flush_buffer();
    if (line.size() >= file_buffer_bytes) {
        write_all(fd_, line.data(), line.size());
    } else {
        buffer_ += line;
    }
    size_ += line.size();
}

void LogWriter::flush_buffer() {
    if (fd_ >= 0 && !buffer_.empty()) write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
}

void LogWriter::rotate() {
    flush_buffer();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;

    const auto& path = settings_.path;
    const int last = settings_.rotated_files;
    ::unlink(numbered(path, last).c_str());
    int failure = 0;
    for (int n = last - 1; n >= 0; --n) {
        const auto from = n == 0 ? path : numbered(path, n);
        if (::rename(from.c_str(), numbered(path, n + 1).c_str()) != 0 && errno != ENOENT) failure = errno;
    }
    if (failure != 0) {
        std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s (os error %d)\n", path.c_str(),
                     std::strerror(failure), failure);
    }
    reopen();
}

void LogWriter::reopen() { fd_ = open_log(settings_.path); }

}  // namespace kalvero_server
