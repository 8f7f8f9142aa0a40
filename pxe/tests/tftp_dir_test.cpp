/*
 * Tests how the directory handler turns requested names into files below its root, and how it
 * reads and writes them. resolve_request_path is checked by itself on names alone; the fixture
 * then runs real opens, reads and writes on a temporary tree. In that tree "home" is the served
 * root and its parent holds files that must stay out of reach. A handler resolves its root when it
 * is created, so "home" has to exist first, which write_file sees to.
 */
#include "tftp/server/handlers/dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <stdexcept>

#include <stdlib.h>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kalvero_pxe::tftp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and path_ can
        // only be taken from it after the call.
        std::string pattern = (fs::temp_directory_path() / "kalvero-dir-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports failures without throwing, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates the missing parent directories as well. The stream is a temporary, so the file is
// closed, with its content written, when the statement ends.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(TftpDirectory, RequestPathsResolveOnlyToPlainNamesBelowTheRoot) {
    const fs::path root = "/srv/tftp";
    struct Accepted {
        std::string requested;
        fs::path expected;
    };
    // Both slashes separate parts, one leading separator is dropped, and empty or "." parts in the
    // middle are skipped: "boot//x86/./pxelinux.0" leaves boot, x86 and pxelinux.0. Three dots are
    // an ordinary name.
    const std::vector<Accepted> accepted = {
        {"undionly.kpxe", root / "undionly.kpxe"},
        {"/undionly.kpxe", root / "undionly.kpxe"},
        {"\\undionly.kpxe", root / "undionly.kpxe"},
        {"./undionly.kpxe", root / "undionly.kpxe"},
        {".\\undionly.kpxe", root / "undionly.kpxe"},
        {"boot/x86/pxelinux.0", root / "boot" / "x86" / "pxelinux.0"},
        {"boot\\x86\\pxelinux.0", root / "boot" / "x86" / "pxelinux.0"},
        {"boot//x86/./pxelinux.0", root / "boot" / "x86" / "pxelinux.0"},
        {"...", root / "..."},
    };
    for (const auto& c : accepted) {
        auto full = resolve_request_path(root, c.requested);
        ASSERT_TRUE(full) << c.requested;
        EXPECT_EQ(*full, c.expected) << c.requested;
    }
    // A ".." part is refused even where the path would stay inside, as in "boot/..". So is a colon
    // anywhere, which covers drive letters and stream names, and so are two leading separators of
    // either kind. A request that leaves no name is refused too. One leading "./" is accepted, but
    // "././x" and "./\x" are not.
    const std::vector<std::string> refused = {
        "../secret.txt", "..\\secret.txt", "boot/../../x", "boot/..", "boot\\..\\x", "/..", "./..",
        "C:\\Windows\\win.ini", "C:win.ini", "c:/x", "boot/C:x", "boot\\d:\\x", "file.txt:stream",
        "\\\\server\\share\\x", "//server/share/x", "//etc/passwd", "/\\x",
        "", "/", "\\", "./", ".", "././x", "./\\x",
    };
    for (const auto& requested : refused) {
        auto full = resolve_request_path(root, requested);
        ASSERT_FALSE(full) << requested << " gave " << full->string();
        EXPECT_EQ(full.error().value, TftpErrorCode::PermissionDenied) << requested;
    }
}

class DirectoryHandlerTest : public testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> operation) {
        // Runs one coroutine to its end on the test's own thread. An io_context that has run out
        // of work stays stopped, so without restart() the second call would return at once and
        // get() would wait forever. get() also rethrows what the coroutine threw.
        auto future = asio::co_spawn(io_, std::move(operation), asio::use_future);
        io_.restart();
        io_.run();
        return future.get();
    }

    std::shared_ptr<DirectoryHandler> handler(DirectoryHandler::Mode mode) {
        auto created = DirectoryHandler::create(home_.path() / "home", mode, pool_);
        // The streamed part is evaluated only when the expectation fails, so error() isn't called
        // on a success.
        EXPECT_TRUE(created) << created.error().debug();
        return *created;
    }

    // Everything a reader gives, to its end.
    std::string read_all(ByteReader& reader) {
        std::string out;
        std::vector<std::uint8_t> chunk(7);
        for (;;) {
            auto n = run(reader.read(chunk));
            EXPECT_TRUE(n);
            // Zero bytes mean the end of the file. An error ends the loop too, after the
            // expectation has recorded it, and gives back what was read so far.
            if (!n || *n == 0) return out;
            out.append(chunk.begin(), chunk.begin() + static_cast<long>(*n));
        }
    }

    // Members are destroyed in reverse order: the pool goes first and joins its threads, then the
    // io_context, and the directory is removed last.
    TempDir home_;
    asio::io_context io_;
    asio::thread_pool pool_{2};
    const asio::ip::udp::endpoint peer_{asio::ip::make_address("192.0.2.7"), 2000};
};

TEST_F(DirectoryHandlerTest, RootMustResolveToADirectory) {
    write_file(home_.path() / "file", "x");
    auto on_file = DirectoryHandler::create(home_.path() / "file", DirectoryHandler::Mode::ReadOnly, pool_);
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind, ServerError::NotDir);
    // The error names the resolved path, so the test has to compare with the canonical form; the
    // temporary directory may itself lie behind a link.
    EXPECT_EQ(on_file.error().path, fs::canonical(home_.path() / "file").string());

    auto missing = DirectoryHandler::create(home_.path() / "nowhere", DirectoryHandler::Mode::ReadOnly, pool_);
    ASSERT_FALSE(missing);
    // A root that doesn't exist can't be resolved at all, so the failure is an I/O error and not
    // NotDir.
    EXPECT_EQ(missing.error().kind, ServerError::Io);

    fs::create_directories(home_.path() / "real");
    fs::create_symlink(home_.path() / "real", home_.path() / "link");
    auto linked = DirectoryHandler::create(home_.path() / "." / "link", DirectoryHandler::Mode::ReadOnly, pool_);
    ASSERT_TRUE(linked);
    EXPECT_EQ((*linked)->root(), fs::canonical(home_.path() / "real"));
}

TEST_F(DirectoryHandlerTest, ReadOnlyHandlerServesFilesAndRefusesTheRest) {
    write_file(home_.path() / "home" / "boot" / "pxe.0", "boot image bytes");
    write_file(home_.path() / "home" / "empty", "");
    write_file(home_.path() / "secret.txt", "outside");
    // Links inside the root: one to a file inside, two leading out of it.
    fs::create_symlink("boot/pxe.0", home_.path() / "home" / "inside");
    fs::create_symlink(home_.path() / "secret.txt", home_.path() / "home" / "escape");
    fs::create_symlink(home_.path(), home_.path() / "home" / "up");
    auto dir = handler(DirectoryHandler::Mode::ReadOnly);

    auto linked = run(dir->open_for_read(peer_, "inside"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(read_all(*linked->reader), "boot image bytes");

    auto opened = run(dir->open_for_read(peer_, "\\boot/pxe.0"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 16u);
    EXPECT_EQ(read_all(*opened->reader), "boot image bytes");

    // Longer than what the reader takes from the file at once, in pieces
    // that never line up with its chunks.
    std::string long_content;
    // Running numbers make a repeated, lost or swapped stretch show up in the comparison. The
    // length is at least 131077 bytes; 65536 leaves a remainder of 2 when divided by 7, so the
    // reads of 7 bytes straddle the chunk borders.
    for (int i = 0; long_content.size() < 2 * 65536 + 5; ++i) long_content += std::to_string(i) + ",";
    write_file(home_.path() / "home" / "long", long_content);
    auto long_file = run(dir->open_for_read(peer_, "long"));
    ASSERT_TRUE(long_file);
    EXPECT_EQ(long_file->size, long_content.size());
    EXPECT_EQ(read_all(*long_file->reader), long_content);

    auto empty = run(dir->open_for_read(peer_, "empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(read_all(*empty->reader), "");

    struct Refusal {
        std::string requested;
        TftpErrorCode::Value expected;
    };
    // A directory is reported like a missing file. The request with the extra "/" begins with two
    // separators and fails on its form. The last two are plain names that pass the path check, so
    // they are refused for where their links lead.
    const std::vector<Refusal> refusals = {
        {"boot", TftpErrorCode::FileNotFound},
        {"missing", TftpErrorCode::FileNotFound},
        {"boot/missing/x", TftpErrorCode::FileNotFound},
        {"../secret.txt", TftpErrorCode::PermissionDenied},
        {"boot/../../secret.txt", TftpErrorCode::PermissionDenied},
        {"/" + (home_.path() / "secret.txt").string(), TftpErrorCode::PermissionDenied},
        {"escape", TftpErrorCode::PermissionDenied},
        {"up/secret.txt", TftpErrorCode::PermissionDenied},
    };
    for (const auto& r : refusals) {
        auto result = run(dir->open_for_read(peer_, r.requested));
        ASSERT_FALSE(result) << r.requested;
        EXPECT_EQ(result.error().value, r.expected) << r.requested;
    }
    // The mode is decided before the path: even "../x" gives IllegalOperation here, not
    // PermissionDenied.
    for (const std::string name : {"boot/new", "/x", "../x"}) {
        auto write = run(dir->open_for_write(peer_, name, std::nullopt));
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().value, TftpErrorCode::IllegalOperation) << name;
    }
}

#ifdef __linux__
// A reader takes what the system holds in memory straight from the file and
// the rest through the pool, both from the one file position: with stretches
// of the file evicted from memory the bytes still come whole and in order.
TEST_F(DirectoryHandlerTest, CachedAndEvictedStretchesOfAFileReadInOrder) {
    std::string content;
    for (int i = 0; content.size() < 5 * 65536 + 123; ++i) content += std::to_string(i) + ";";
    const fs::path path = home_.path() / "home" / "striped";
    write_file(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Written pages must reach the disk before they can be dropped.
    ASSERT_EQ(::fsync(fd), 0);
    // Drops every second stretch of 65536 bytes, starting at 30000, 161072 and 292144. These
    // starts are no multiples of 65536, so a single chunk can be partly in memory and partly on
    // disk. The call is only advice to the kernel, and the content must be right whether or not
    // the pages go.
    for (off_t at = 30000; at < static_cast<off_t>(content.size()); at += 2 * 65536) {
        ASSERT_EQ(::posix_fadvise(fd, at, 65536, POSIX_FADV_DONTNEED), 0);
    }
    ::close(fd);

    auto dir = handler(DirectoryHandler::Mode::ReadOnly);
    auto opened = run(dir->open_for_read(peer_, "striped"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_all(*opened->reader), content);
}
#endif

TEST_F(DirectoryHandlerTest, WritableHandlerCreatesFilesWithTheAnnouncedLength) {
    write_file(home_.path() / "home" / "old", "previous content");
    auto dir = handler(DirectoryHandler::Mode::WriteOnly);

    auto read = run(dir->open_for_read(peer_, "old"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().value, TftpErrorCode::IllegalOperation);

    // An announced length sets the file size when the file is opened, before any data arrives.
    auto sized = run(dir->open_for_write(peer_, "new", 10));
    ASSERT_TRUE(sized);
    EXPECT_EQ(fs::file_size(home_.path() / "home" / "new"), 10u);
    const std::string text = "abc";
    ASSERT_TRUE(run((*sized)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
    // Destroys the writer inside the result, not the result itself. Only 3 of the 10 announced
    // bytes were written, and the file is not cut back to them.
    sized->reset();
    EXPECT_EQ(fs::file_size(home_.path() / "home" / "new"), 10u);

    // Without an announced length the old content is gone as soon as the file is opened.
    auto truncated = run(dir->open_for_write(peer_, "old", std::nullopt));
    ASSERT_TRUE(truncated);
    truncated->reset();
    EXPECT_EQ(fs::file_size(home_.path() / "home" / "old"), 0u);

    // Missing directories are not created for a write; the peer is told that the file was not
    // found.
    auto no_dir = run(dir->open_for_write(peer_, "nodir/x", std::nullopt));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().value, TftpErrorCode::FileNotFound);
    auto parent = run(dir->open_for_write(peer_, "../escape", std::nullopt));
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().value, TftpErrorCode::PermissionDenied);
    EXPECT_FALSE(fs::exists(home_.path() / "escape"));

    // Links leading out of the root are neither cut nor written through.
    write_file(home_.path() / "keep.txt", "keep");
    fs::create_symlink(home_.path() / "keep.txt", home_.path() / "home" / "link");
    fs::create_symlink(home_.path(), home_.path() / "home" / "up");
    // Three ways out: a link to an existing file, an existing file behind a directory link, and a
    // new file behind it.
    for (const std::string name : {"link", "up/keep.txt", "up/new.txt"}) {
        auto out = run(dir->open_for_write(peer_, name, 1));
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error().value, TftpErrorCode::PermissionDenied) << name;
    }
    // The writes announced a length of 1, so a size of 4 shows that the refusal came before the
    // file was resized.
    EXPECT_EQ(fs::file_size(home_.path() / "keep.txt"), 4u);
    EXPECT_FALSE(fs::exists(home_.path() / "new.txt"));
}

}  // namespace
}  // namespace kalvero_pxe::tftp
