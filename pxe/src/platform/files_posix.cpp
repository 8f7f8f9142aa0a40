#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/files.h"

namespace kalvero_pxe::platform {

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

FileResult<std::filesystem::path> final_path(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return last_error();
    return std::filesystem::path(resolved.get());
}

FileResult<EntryKind> entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

FileResult<File> File::open_for_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return File(fd);
}

FileResult<File> File::create_for_write(const std::filesystem::path& path, std::optional<std::uint64_t> length) {
    int fd;
    do {
        // A link in the last place is not followed: the file made or cut
        // is the one named.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    File file(fd);
    if (length) {
        if (auto set = file.set_length(*length); !set) return set.error();
    }
    return file;
}

FileResult<std::filesystem::path> File::final_path() const {
    // The system keeps the name of every open descriptor under /proc.
    const std::string link = "/proc/self/fd/" + std::to_string(native_);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) >= target.size()) {
        return boost::system::error_code(ENAMETOOLONG, boost::system::system_category());
    }
    target.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(target);
}

void File::close() {
    if (native_ != invalid_native) {
        ::close(native_);
        native_ = invalid_native;
    }
}

std::optional<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(native_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

FileResult<std::size_t> File::read(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(native_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

FileResult<std::optional<std::size_t>> File::read_if_cached(std::span<std::uint8_t> into) {
    iovec part{into.data(), into.size()};
    for (;;) {
        // Offset -1: the file position, as read() uses and moves it.
        const ssize_t n = ::preadv2(native_, &part, 1, -1, RWF_NOWAIT);
        if (n >= 0) return std::optional(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        // EAGAIN: not in memory; the others: a kernel or file system that
        // cannot read without waiting.
        if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return std::nullopt;
        return last_error();
    }
}

FileResult<std::size_t> File::write(std::span<const std::uint8_t> from) {
    for (;;) {
        const ssize_t n = ::write(native_, from.data(), from.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

FileResult<void> File::set_length(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return boost::system::error_code(EFBIG, boost::system::system_category());
    }
    if (::ftruncate(native_, static_cast<off_t>(length)) != 0) return last_error();
    return {};
}

}  // namespace kalvero_pxe::platform

#endif
