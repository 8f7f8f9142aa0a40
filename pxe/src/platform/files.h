// Files by native path (wide on Windows, so every name the peer may send in
// UTF-8 can be named). Blocking calls, except read_if_cached: the TFTP server
// runs them on its thread pool, never on the threads that serve the sockets.
//
// Files are opened sharing reading, writing and deleting with others, so
// that serving a boot file never stops an administrator replacing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace kalvero_pxe::platform {

template <typename T>
using FileResult = boost::system::result<T, boost::system::error_code>;

// The canonical absolute form of an existing file or directory, as the file
// system reports it for the opened entry: links followed, on Windows in the
// long-path form ("\\?\C:\...").
FileResult<std::filesystem::path> final_path(const std::filesystem::path& path);

enum class EntryKind { RegularFile, Directory, Other };

// The kind of the entry at path, links followed.
FileResult<EntryKind> entry_kind(const std::filesystem::path& path);

// A path from UTF-8 text, and back (for log lines).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// An open file; closes it when destroyed. Not safe for concurrent use.
class File {
public:
    // Read-only.
    static FileResult<File> open_for_read(const std::filesystem::path& path);
    // Write-only, created when absent and cut to length 0 when present; with
    // a length, the file gets that length at once. Where the system allows
    // it, a link in the last place of path is refused, not followed.
    static FileResult<File> create_for_write(const std::filesystem::path& path,
                                             std::optional<std::uint64_t> length);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Where the open file lies, as final_path() reports it: a name swapped
    // after the open cannot change the answer.
    FileResult<std::filesystem::path> final_path() const;
    // The length of the open file, or nothing when the system cannot say.
    std::optional<std::uint64_t> size() const;
    // Up to into.size() bytes; 0 at the end of the file.
    FileResult<std::size_t> read(std::span<std::uint8_t> into);
    // The same read, but only of bytes the system holds in memory already,
    // so that it never waits for the disk and may run on any thread. Nothing
    // when it would have to wait, or when the system cannot read that way;
    // the caller then reads on a thread that may block. Both reads move the
    // same file position.
    FileResult<std::optional<std::size_t>> read_if_cached(std::span<std::uint8_t> into);
    // Some of the bytes (at least one unless from is empty).
    FileResult<std::size_t> write(std::span<const std::uint8_t> from);
    FileResult<void> set_length(std::uint64_t length);

private:
#ifdef _WIN32
    using Native = void*;
    static inline const Native invalid_native = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    using Native = int;
    static constexpr Native invalid_native = -1;
#endif
    explicit File(Native native) : native_(native) {}
    void close();

    Native native_ = invalid_native;
};

}  // namespace kalvero_pxe::platform
