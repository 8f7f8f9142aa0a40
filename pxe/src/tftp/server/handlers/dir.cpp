#include "tftp/server/handlers/dir.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "logging.h"
#include "platform/files.h"

namespace kalvero_pxe::tftp {

namespace asio = boost::asio;
using platform::File;

namespace {

constexpr const char* log_target = "kalvero_pxe::tftp::server::handlers::dir";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components between separators; repeated separators inside the name
// count as one.
std::vector<std::string_view> split_components(std::string_view rest) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || is_separator(rest[i])) {
            if (i > start) parts.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// A component that may be joined to a directory: not empty, not "." or
// "..", and free of ':' (a drive such as "C:x" would replace the root, and
// "name:stream" names a hidden stream of a file on Windows).
bool is_plain_name(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find(':') == std::string_view::npos;
}

// True when path lies strictly below root, component by component. Both
// are final paths, so links are already resolved in each.
bool is_below(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator of the root shows up as an empty last part.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *r != *p) return false;
    }
    return p != path.end();
}

// Reads what the system holds in memory on the caller's thread: a boot
// file being served is nearly always cached, and a hop to the pool per block
// would cost more than the read. Small reads are served from a chunk read
// ahead in one call, so that a transfer of small blocks does not make a
// system call per block; a read as large as a good part of the chunk goes
// straight into the caller's buffer instead, which saves a copy. Whatever
// would wait for the disk is read ahead in large chunks on the pool and
// handed out from memory likewise.
class FileReader final : public ByteReader {
public:
    FileReader(File file, asio::thread_pool& pool)
        : state_(std::make_shared<State>(State{std::move(file), std::vector<std::uint8_t>(read_ahead_bytes)})),
          pool_(pool) {}

    asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> into) override {
        if (next_ == held_) {
            if (at_end_) co_return std::size_t{0};
            const bool direct = into.size() > state_->chunk.size() / direct_read_fraction;
            auto cached = state_->file.read_if_cached(direct ? into : std::span(state_->chunk));
            if (!cached) co_return cached.error();
            if (*cached && direct) co_return **cached;
            if (*cached) {
                // Nothing read: the end of the file.
                if (**cached == 0) co_return std::size_t{0};
                next_ = 0;
                held_ = **cached;
                co_return hand_out(into);
            }
            auto refill = [state = state_]() -> IoResult<Chunk> {
                std::size_t filled = 0;
                while (filled < state->chunk.size()) {
                    auto n = state->file.read(std::span(state->chunk).subspan(filled));
                    if (!n) {
                        // What came before the error is handed out first;
                        // the next refill meets the error again.
                        if (filled > 0) return Chunk{filled, false};
                        return n.error();
                    }
                    if (*n == 0) return Chunk{filled, true};
                    filled += *n;
                }
                return Chunk{filled, false};
            };
            auto chunk = co_await run_blocking(pool_, std::move(refill));
            if (!chunk) co_return chunk.error();
            next_ = 0;
            held_ = chunk->bytes;
            at_end_ = chunk->at_end;
            if (held_ == 0) co_return std::size_t{0};
        }
        co_return hand_out(into);
    }

private:
    static constexpr std::size_t read_ahead_bytes = 64 * 1024;
    // Reads above this part of the chunk skip it.
    static constexpr std::size_t direct_read_fraction = 4;

    // What the chunk still holds, as much as fits into into.
    std::size_t hand_out(std::span<std::uint8_t> into) {
        const std::size_t n = std::min(into.size(), held_ - next_);
        std::copy_n(state_->chunk.begin() + static_cast<std::ptrdiff_t>(next_), n, into.begin());
        next_ += n;
        return n;
    }

    struct State {
        File file;
        std::vector<std::uint8_t> chunk;
    };
    struct Chunk {
        std::size_t bytes = 0;
        bool at_end = false;
    };

    std::shared_ptr<State> state_;  // shared with a refill still on the pool
    asio::thread_pool& pool_;
    std::size_t next_ = 0;  // first byte of chunk not handed out yet
    std::size_t held_ = 0;  // bytes of chunk that came from the file
    bool at_end_ = false;
};

class FileWriter final : public ByteWriter {
public:
    FileWriter(File file, asio::thread_pool& pool) : file_(std::make_shared<File>(std::move(file))), pool_(pool) {}

    asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> from) override {
        auto write = [file = file_, from]() -> IoResult<void> {
            std::size_t done = 0;
            while (done < from.size()) {
                auto n = file->write(from.subspan(done));
                if (!n) return n.error();
                if (*n == 0) return boost::system::error_code(ENOSPC, boost::system::generic_category());
                done += *n;
            }
            return {};
        };
        co_return co_await run_blocking(pool_, std::move(write));
    }

private:
    std::shared_ptr<File> file_;
    asio::thread_pool& pool_;
};

struct ReadOpen {
    OpenResult<void> status;
    std::optional<File> file;
    std::optional<std::uint64_t> size;
};

}  // namespace

OpenResult<std::filesystem::path> resolve_request_path(const std::filesystem::path& root, std::string_view requested) {
    const TftpErrorCode denied{TftpErrorCode::PermissionDenied, {}};
    std::string_view rest = requested;
    // One leading root, or else one leading "./", is allowed and dropped.
    if (!rest.empty() && is_separator(rest.front())) {
        rest.remove_prefix(1);
    } else if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1]))) {
        rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    }
    const auto parts = split_components(rest);
    for (auto part : parts) {
        if (part == "..") return denied;
    }
    // What is left must start with a plain name: another root ("//share",
    // "/x" after the dropped one) or "./" again has no business here.
    if (parts.empty() || rest.empty() || is_separator(rest.front()) || parts.front() == ".") return denied;
    std::filesystem::path full = root;
    for (auto part : parts) {
        if (part == ".") continue;
        if (!is_plain_name(part)) return denied;
        full /= platform::path_from_utf8(part);
    }
    return full;
}

boost::system::result<std::shared_ptr<DirectoryHandler>, ServerError> DirectoryHandler::create(
    const std::filesystem::path& root, Mode mode, asio::thread_pool& pool) {
    auto resolved = platform::final_path(root);
    if (!resolved) return ServerError::from_io(resolved.error());
    auto kind = platform::entry_kind(*resolved);
    if (!kind) return ServerError::from_io(kind.error());
    if (*kind != platform::EntryKind::Directory) return ServerError::not_dir(platform::path_to_utf8(*resolved));
    PXE_LOG_DEBUG(log_target, "TFTP directory: {}", platform::path_to_utf8(*resolved));
    const bool reads = mode != Mode::WriteOnly;
    const bool writes = mode != Mode::ReadOnly;
    return std::shared_ptr<DirectoryHandler>(new DirectoryHandler(std::move(*resolved), reads, writes, pool));
}

asio::awaitable<OpenResult<OpenedForRead>> DirectoryHandler::open_for_read(const asio::ip::udp::endpoint&,
                                                                          const std::string& path) {
    if (!serve_reads_) co_return TftpErrorCode{TftpErrorCode::IllegalOperation, {}};
    auto full = resolve_request_path(root_, path);
    if (!full) co_return full.error();
    auto open = [full = *full, root = root_]() {
        ReadOpen result;
        auto kind = platform::entry_kind(full);
        if (!kind || *kind != platform::EntryKind::RegularFile) {
            result.status = TftpErrorCode{TftpErrorCode::FileNotFound, {}};
            return result;
        }
        auto file = File::open_for_read(full);
        if (!file) {
            result.status = error_code_from_io(file.error());
            return result;
        }
        // A link below the root may point anywhere; only what the open file
        // really is counts, so a link swapped meanwhile changes nothing.
        auto where = file->final_path();
        if (!where || !is_below(root, *where)) {
            result.status = TftpErrorCode{TftpErrorCode::PermissionDenied, {}};
            return result;
        }
        result.size = file->size();
        result.file.emplace(std::move(*file));
        return result;
    };
    ReadOpen opened = co_await run_blocking(pool_, std::move(open));
    if (!opened.status) co_return opened.status.error();
    PXE_LOG_DEBUG(log_target, "TFTP sending file: {}", platform::path_to_utf8(*full));
    co_return OpenedForRead{std::make_unique<FileReader>(std::move(*opened.file), pool_), opened.size};
}

asio::awaitable<OpenResult<std::unique_ptr<ByteWriter>>> DirectoryHandler::open_for_write(
    const asio::ip::udp::endpoint&, const std::string& path, std::optional<std::uint64_t> size) {
    if (!serve_writes_) co_return TftpErrorCode{TftpErrorCode::IllegalOperation, {}};
    auto full = resolve_request_path(root_, path);
    if (!full) co_return full.error();
    auto create = [full = *full, size, root = root_]() -> OpenResult<File> {
        const TftpErrorCode denied{TftpErrorCode::PermissionDenied, {}};
        // The directory that receives the file, and the file when it exists
        // already, must lie below the root before anything is cut or made.
        auto parent = platform::final_path(full.parent_path());
        if (!parent) return error_code_from_io(parent.error());
        if (*parent != root && !is_below(root, *parent)) return denied;
        if (auto existing = platform::final_path(full); existing && !is_below(root, *existing)) return denied;
        auto file = File::create_for_write(full, size);
        if (!file) return error_code_from_io(file.error());
        auto where = file->final_path();
        if (!where || !is_below(root, *where)) return denied;
        return std::move(*file);
    };
    auto created = co_await run_blocking(pool_, std::move(create));
    if (!created) co_return created.error();
    PXE_LOG_DEBUG(log_target, "TFTP receiving file: {}", platform::path_to_utf8(*full));
    co_return std::unique_ptr<ByteWriter>(std::make_unique<FileWriter>(std::move(*created), pool_));
}

}  // namespace kalvero_pxe::tftp
