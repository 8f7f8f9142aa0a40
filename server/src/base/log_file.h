// The log file and the thread that alone writes it.
//
// Emitting threads hand finished lines to `push`, which never waits: a line
// that finds the queue full is dropped. The writer thread appends lines to the
// file through a small buffer that it flushes whenever the queue runs empty,
// and rotates the file by size into numbered siblings (".1" newest).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalvero_server {

struct LogFileSettings {
    std::filesystem::path path;
    // A line is written into a fresh file once the current one holds this much.
    std::uint64_t rotate_bytes = 10485760;
    // Rotated files kept beside the log file: path.1 (newest) .. path.N.
    int rotated_files = 10;
    std::size_t max_queued_lines = 128000;
    // Test knob: the writer thread takes nothing from the queue until resume().
    bool start_paused = false;
};

class LogWriter {
public:
    // Opens (creating, mode 0666 before umask) the file for appending and
    // starts the writer thread. The directory is not created. On failure
    // returns nullptr and sets `error` to "what: why".
    static std::shared_ptr<LogWriter> start(const LogFileSettings& settings, std::string& error);

    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues one line (with its line feed). False when it was dropped because
    // the queue is full or the writer has stopped.
    bool push(std::string line);

    void resume();

    // Asks the thread to write what is queued, flush and end, and waits at most
    // `wait` for it. Lines pushed afterwards are dropped.
    void stop(std::chrono::milliseconds wait);

    std::uint64_t dropped_lines() const;

    // Only `start` builds writers; public for make_shared.
    struct Token {};
    LogWriter(Token, const LogFileSettings& settings, int fd, std::uint64_t size);

private:
    void run();
    void write_line(const std::string& line);
    void rotate();
    void reopen();
    void flush_buffer();

    const LogFileSettings settings_;

    // Touched by the writer thread only.
    int fd_;
    std::uint64_t size_;
    std::string buffer_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable ended_cv_;
    std::deque<std::string> queue_;
    bool paused_;
    bool stop_ = false;
    bool ended_ = false;
    bool thread_released_ = false;  // joined or detached by a stop
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace kalvero_server
