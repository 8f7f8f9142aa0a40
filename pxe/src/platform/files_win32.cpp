#ifdef _WIN32

#include <windows.h>

#include <limits>
#include <vector>

#include "platform/files.h"

namespace kalvero_pxe::platform {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

boost::system::error_code last_error() {
    return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

// Opens any entry (directories too, hence backup semantics) only to ask
// about it; links are followed.
HANDLE open_entry(const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { ::CloseHandle(handle); }
};

FileResult<std::filesystem::path> final_path_of(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return last_error();
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(n + 1);
    }
}

}  // namespace

FileResult<std::filesystem::path> final_path(const std::filesystem::path& path) {
    HANDLE handle = open_entry(path);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    HandleCloser closer{handle};
    return final_path_of(handle);
}

FileResult<std::filesystem::path> File::final_path() const { return final_path_of(native_); }

FileResult<EntryKind> entry_kind(const std::filesystem::path& path) {
    HANDLE handle = open_entry(path);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    HandleCloser closer{handle};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    // Devices (CON, NUL, a pipe) are not files to serve.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::Other;
    return EntryKind::RegularFile;
}

FileResult<File> File::open_for_read(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return File(handle);
}

FileResult<File> File::create_for_write(const std::filesystem::path& path, std::optional<std::uint64_t> length) {
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    File file(handle);
    if (length) {
        if (auto set = file.set_length(*length); !set) return set.error();
    }
    return file;
}

void File::close() {
    if (native_ != invalid_native) {
        ::CloseHandle(native_);
        native_ = invalid_native;
    }
}

std::optional<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(native_, &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

FileResult<std::size_t> File::read(std::span<std::uint8_t> into) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), std::numeric_limits<DWORD>::max()));
    if (!::ReadFile(native_, into.data(), want, &n, nullptr)) return last_error();
    return static_cast<std::size_t>(n);
}

// Windows has no read that refuses to wait for the disk: every read goes to
// the blocking pool.
FileResult<std::optional<std::size_t>> File::read_if_cached(std::span<std::uint8_t>) {
    return std::optional<std::size_t>{};
}

FileResult<std::size_t> File::write(std::span<const std::uint8_t> from) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(from.size(), std::numeric_limits<DWORD>::max()));
    if (!::WriteFile(native_, from.data(), want, &n, nullptr)) return last_error();
    return static_cast<std::size_t>(n);
}

FileResult<void> File::set_length(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return boost::system::error_code(ERROR_DISK_FULL, boost::system::system_category());
    }
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(native_, FileEndOfFileInfo, &info, sizeof(info))) return last_error();
    return {};
}

}  // namespace kalvero_pxe::platform

#endif
