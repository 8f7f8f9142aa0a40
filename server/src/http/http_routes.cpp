#include "http/http_routes.h"
#include "http/http_log.h"

#include "unicode_text.h"

#include <fmt/format.h>

#include <linux/openat2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvero_server {

namespace {

constexpr std::string_view challenge_prefix = "/.well-known/acme-challenge/";

HttpResponse make_response(http::status status, std::string body) {
    HttpResponse res(status, 11);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string_view errno_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        default: return "Uncategorized";
    }
}

std::string os_error_description(int err) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, errno_kind(err),
                       std::strerror(err));
}

// Owns one descriptor for the span of a read.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Flags of every file opened for an answer: never blocking on a FIFO, never
// becoming the process's terminal.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

FileRead failed(int err) {
    FileRead r;
    r.error = err;
    return r;
}

FileRead leads_outside() {
    FileRead r;
    r.outside = true;
    return r;
}

// The whole content of an open regular file; a directory or device is
// refused as a directory would be, so a request can never read a device.
FileRead read_open_file(const Descriptor& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    FileRead r;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) return r;
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

FileRead read_regular_file(const std::string& path) {
    Descriptor fd(::open(path.c_str(), read_flags));
    if (!fd) return failed(errno);
    return read_open_file(fd);
}

// The path with every link resolved; empty with errno set on failure.
std::string real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The path the system holds for an open descriptor.
std::string descriptor_path(const Descriptor& fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// `path` relative to `root` ("." for the root itself) when it lies inside
// it; both are real paths, so comparing whole elements is enough.
std::optional<std::string> relative_inside(const std::string& root, const std::string& path) {
    if (path == root) return ".";
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

// Opens `relative`, a path without links, below `dir`. The kernel's
// resolution refuses any link met on the way, so a link swapped in since the
// path was resolved makes the open fail instead of leading elsewhere.
int open_without_links(int dir, const std::string& relative) {
    open_how how{};
    how.flags = read_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
}

HttpResponse challenge_route(std::string_view token, std::string_view webroot) {
    if (token.find('/') != std::string_view::npos || token == "." || token == "..") {
        return not_found_response();
    }
    std::string dir(webroot);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += ".well-known/acme-challenge/";
    const std::string path = normalize_path(dir + std::string(token));
    http_log()->debug("ACME challenge request: \"{}\"", path);

    auto r = read_file_inside(normalize_path(dir), token);
    if (r.outside) {
        http_log()->error(
            "Challenge read error: Custom {{ kind: PermissionDenied, error: \"leads out of the challenge "
            "directory\" }}");
        return not_found_response();
    }
    if (r.error != 0) {
        http_log()->error("Challenge read error: {}", os_error_description(r.error));
        return not_found_response();
    }
    if (!qrt_common::is_valid_utf8(r.bytes)) {
        http_log()->error(
            "Challenge read error: Custom {{ kind: InvalidData, error: \"stream did not contain valid "
            "UTF-8\" }}");
        return not_found_response();
    }
    http_log()->debug("Send challange: {}", r.bytes);
    return make_response(http::status::ok, std::move(r.bytes));
}

HttpResponse ca_certificate_route(std::string_view ca_cert) {
    auto r = read_regular_file(std::string(ca_cert));
    if (r.error != 0) {
        http_log()->error("/root.pem request error: Open certificate file {}: {}", ca_cert,
                     os_error_description(r.error));
        return not_found_response();
    }
    return make_response(http::status::ok, std::move(r.bytes));
}

}  // namespace

HttpResponse not_found_response() { return make_response(http::status::not_found, "Not Found"); }

HttpResponse error_response(std::string text) {
    return make_response(http::status::internal_server_error, std::move(text));
}

FileRead read_file_inside(const std::string& dir, std::string_view name, BeneathOpen how) {
    // The directory's real path is taken at every request: the web root may
    // be a link, and its target may change while the server runs.
    const std::string root = real_path(dir);
    if (root.empty()) return failed(errno);
    Descriptor dir_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return failed(errno);

    const std::string real = name.empty() ? root : real_path(root + "/" + std::string(name));
    if (real.empty()) return failed(errno);
    const auto relative = relative_inside(root, real);
    if (!relative) return leads_outside();

    int fd = -1;
    if (how == BeneathOpen::openat2) {
        fd = open_without_links(dir_fd.get(), *relative);
        // No openat2 (an old kernel, or a sandbox that forbids it): the
        // check below stands in for it.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) how = BeneathOpen::checked;
    }
    if (how == BeneathOpen::checked) fd = ::openat(dir_fd.get(), relative->c_str(), read_flags | O_NOFOLLOW);
    Descriptor file(fd);
    if (!file) return failed(errno);
    // Without the kernel's guarantee, what counts is where the opened file
    // really lies, whatever a link swapped in meanwhile pointed at.
    if (how == BeneathOpen::checked && !relative_inside(root, descriptor_path(file))) return leads_outside();
    return read_open_file(file);
}

std::string request_path(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return "";  // authority form
        const auto path = target.find('/', scheme + 3);
        if (path == std::string_view::npos) return "/";
        target = target.substr(path);
    }
    const auto q = target.find('?');
    return std::string(target.substr(0, q));
}

std::string normalize_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto part = path.substr(i, end - i);
        if (part.empty() || part == ".") {
            // folded
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

Answer handle_request(RequestContext ctx) {
    const std::string path = request_path(ctx.request.target());
    if (path.size() >= challenge_prefix.size() && path.starts_with(challenge_prefix)) {
        return {challenge_route(std::string_view(path).substr(challenge_prefix.size()), ctx.webroot), {}};
    }
    if (ctx.request.method() != http::verb::get) return {not_found_response(), {}};
    if (path == "/") return {make_response(http::status::ok, "OK"), {}};
    if (path == "/v1/") {
        static const TrustedProxies loopback_only;
        auto d = upgrade_websocket(ctx.request, std::move(ctx.info),
                                   ctx.trusted ? *ctx.trusted : loopback_only);
        HttpResponse res(d.response.result(), 11);
        for (const auto& f : d.response) res.insert(f.name(), f.value());
        if (!d.accepted) {
            res.content_length(0);
            return {std::move(res), {}};
        }
        return {std::move(res), std::move(d.info)};
    }
    if (path == "/root.pem") return {ca_certificate_route(ctx.ca_cert), {}};
    return {not_found_response(), {}};
}

}  // namespace kalvero_server
