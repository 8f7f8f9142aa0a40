#ifndef _WIN32

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace kalvero_pxe::platform {

namespace {

bool carries_errno(const std::error_code& error) {
    return error.category() == std::system_category() ||
           error.category() == std::generic_category();
}

}  // namespace

IoErrorKind classify_io_error(const std::error_code& error) {
    if (!carries_errno(error)) {
        return IoErrorKind::Other;
    }
    switch (error.value()) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return IoErrorKind::PermissionDenied;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case ENOSPC:
        case EDQUOT:
            return IoErrorKind::DiskFull;
        default:
            return IoErrorKind::OtherSystem;
    }
}

std::string error_text(const std::error_code& error) {
    if (carries_errno(error)) {
        return std::strerror(error.value());
    }
    return error.message();
}

void init_console() {}

boost::system::error_code prepare_udp_socket(boost::asio::ip::udp::socket&) {
    // Linux reports ICMP errors only on connected UDP sockets; nothing to do.
    return {};
}

}  // namespace kalvero_pxe::platform

#endif
