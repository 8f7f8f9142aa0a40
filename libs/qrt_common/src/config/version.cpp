#include "config/version.h"

#include "unicode_text.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace qrt_common {

namespace {

// One component: an optional '+' and one or more digits, within int64.
std::uint64_t component_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CommonError::io({errno, boost::system::system_category()});
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return CommonError::io({err, boost::system::system_category()});
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return CommonError::io_message("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

std::int64_t version_number(std::string_view text) {
    text = text.substr(0, text.find('-'));
    // Unsigned arithmetic: the wrap-around on overflow is intended and defined.
    std::uint64_t n = 0;
    for (;;) {
        std::size_t dot = text.find('.');
        n = n * 10000 + component_value(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return static_cast<std::int64_t>(n);
}

Result<std::string> read_machine_id(const std::filesystem::path& first, const std::filesystem::path& second) {
    auto text = read_utf8_file(first);
    if (!text) text = read_utf8_file(second);
    if (!text) return text.error();
    return std::string(trim_white_space(*text));
}

Result<std::string> machine_id() { return read_machine_id("/var/lib/dbus/machine-id", "/etc/machine-id"); }

}  // namespace qrt_common
