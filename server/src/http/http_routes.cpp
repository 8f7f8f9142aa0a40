#include "http/http_routes.h"
#include "http/http_log.h"

#include "unicode_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

struct FileRead {
    std::string bytes;
    int error = 0;  // errno of the failure, 0 on success
};

// Whole-file read of a regular file; a directory or device is refused as a
// directory would be, so a request can never block on a FIFO or read a device.
FileRead read_regular_file(const std::string& path) {
    FileRead r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        r.error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        r.error = EINVAL;
    } else {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                r.error = errno;
                break;
            }
            if (n == 0) break;
            r.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return r;
}

HttpResponse challenge_route(std::string_view token, std::string_view webroot) {
    if (token.find('/') != std::string_view::npos || token == "." || token == "..") {
        return not_found_response();
    }
    std::string path(webroot);
    if (!path.empty() && path.back() != '/') path += '/';
    path += ".well-known/acme-challenge/";
    path += token;
    path = normalize_path(path);
    http_log()->debug("ACME challenge request: \"{}\"", path);

    auto r = read_regular_file(path);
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
