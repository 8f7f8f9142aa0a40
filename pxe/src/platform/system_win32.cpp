#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace kalvero_pxe::platform {

namespace {

std::string to_utf8(const wchar_t* text, int length) {
    if (length <= 0) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    }
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = to_utf8(buffer, static_cast<int>(length));
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "system error " + std::to_string(code);
    }
    return text;
}

}  // namespace

IoErrorKind classify_io_error(const std::error_code& error) {
    if (error.category() == std::generic_category()) {
        switch (error.value()) {
            case ENOENT:
            case ENOTDIR:
                return IoErrorKind::NotFound;
            case EACCES:
            case EPERM:
                return IoErrorKind::PermissionDenied;
            case EEXIST:
                return IoErrorKind::AlreadyExists;
            case ENOSPC:
                return IoErrorKind::DiskFull;
            default:
                return IoErrorKind::OtherSystem;
        }
    }
    if (error.category() != std::system_category()) {
        return IoErrorKind::Other;
    }
    switch (static_cast<DWORD>(error.value())) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return IoErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return IoErrorKind::PermissionDenied;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return IoErrorKind::AlreadyExists;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return IoErrorKind::DiskFull;
        default:
            return IoErrorKind::OtherSystem;
    }
}

std::string error_text(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        return system_message(static_cast<DWORD>(error.value()));
    }
    if (error.category() == std::generic_category()) {
        return std::strerror(error.value());
    }
    return error.message();
}

void init_console() { SetConsoleOutputCP(CP_UTF8); }

boost::system::error_code prepare_udp_socket(boost::asio::ip::udp::socket& socket) {
    // Without this, an ICMP port-unreachable for one of our replies makes the
    // next receive fail with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
        return {WSAGetLastError(), boost::system::system_category()};
    }
    return {};
}

}  // namespace kalvero_pxe::platform

#endif
