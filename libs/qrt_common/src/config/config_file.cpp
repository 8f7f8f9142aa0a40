#include "config/config_file.h"

#include "log_target.h"
#include "unicode_text.h"
#include "config/version.h"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace qrt_common {

namespace fs = std::filesystem;

namespace {

// Names for a temporary file are drawn until one is free; a clash means
// another writer in the same nanosecond, so a few tries are plenty.
constexpr int max_temp_name_attempts = 100;
// Copies of broken files share 8999 names; a name in use is never
// overwritten (it holds an earlier copy), another one is drawn instead.
constexpr int max_broken_copy_attempts = 64;

const char* const log_target = "qrt_common::config";

std::string os_error(int err) { return os_error_text(err); }

std::optional<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(reported > 0 ? static_cast<std::size_t>(reported) : 512);
    passwd entry{};
    passwd* found = nullptr;
    int err;
    // Entries with long fields need a larger buffer than the one reported.
    while ((err = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (err != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
    return std::string(entry.pw_dir);
}

// "Kalvero" -> "kalvero": white space removed, lower case.
std::string project_directory_name(const std::string& app_name) {
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(app_name);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < name.length();) {
        UChar32 c = name.char32At(i);
        if (!u_isUWhiteSpace(c)) kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The directory that holds `path`: none for the empty path and a root; the
// empty path (the working directory) for a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
    if (path.empty() || !path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

ConfigFileResult<void> create_parent(const fs::path& parent) {
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return ConfigFileError(ConfigFileError::Kind::CreateDirectory, ec.message());
    return {};
}

// The whole content of an open file; an errno value on failure.
boost::system::result<std::string, int> read_all(int fd) {
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

// Writes everything, flushes it to storage and closes `fd` (also on failure).
// Gives 0 or the errno value of the first failure.
int write_sync_close(int fd, std::string_view data) {
    int err = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;  // a write that accepts nothing would loop for ever
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    while (err == 0 && ::fsync(fd) != 0) {
        if (errno != EINTR) err = errno;
    }
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

fs::path with_extension(fs::path path, const std::string& extension) {
    path.replace_extension(extension);
    return path;
}

// Copies the file that failed to load to Kalvero.broken_toml_NNNN, byte for
// byte. True when the file may now be replaced: the copy is on disk, or there
// is no file to lose.
bool save_broken_copy(const fs::path& path) {
    auto log = logger(log_target);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        log->error("Broken config not saved, keeping it as it is: {}", os_error(errno));
        return false;
    }
    auto content = read_all(fd);
    ::close(fd);
    if (!content) {
        log->error("Broken config not saved, keeping it as it is: {}", os_error(content.error()));
        return false;
    }

    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> number(1000, 9998);
    for (int attempt = 0; attempt < max_broken_copy_attempts; ++attempt) {
        fs::path copy = with_extension(path, fmt::format("broken_toml_{}", number(random)));
        int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno == EEXIST) continue;
        if (out < 0) {
            log->error("Broken config not saved, keeping it as it is: {}", os_error(errno));
            return false;
        }
        if (int err = write_sync_close(out, *content); err != 0) {
            ::unlink(copy.c_str());
            log->error("Broken config not saved, keeping it as it is: {}", os_error(err));
            return false;
        }
        log->info("Broken config saved");
        return true;
    }
    log->error("Broken config not saved, keeping it as it is: no free name for the copy");
    return false;
}

}  // namespace

SharedText& APP_NAME() {
    static SharedText name("Kalvero");
    return name;
}

SharedText& MACHINE_KEY() {
    static SharedText key("");
    return key;
}

std::string ConfigFileError::to_string() const {
    switch (kind_) {
        case Kind::BadToml: return "Bad TOML data";
        case Kind::CreateDirectory: return "Failed to create directory";
        case Kind::Load: return "Failed to load configuration file";
        case Kind::BadDirectory:
            return fmt::format("Bad configuration directory: {} is a root or prefix", quoted_literal(cause_));
        case Kind::Serialize: return "Failed to serialize configuration data into TOML";
        case Kind::Write: return "Failed to write configuration file";
        case Kind::Read: return "Failed to read configuration file";
        case Kind::Open: return "Failed to open configuration file";
    }
    return "Configuration file error";
}

void throw_exception_from_error(const ConfigFileError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

fs::path config_path(std::string_view suffix) {
    auto& app = APP_NAME();
    std::string app_name = app.get();
    std::string stem = app_name + std::string(suffix);

    auto home = home_directory();
    if (!home) return {};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = (xdg != nullptr && xdg[0] == '/') ? fs::path(xdg) : fs::path(*home) / ".config";
    fs::path path = base / project_directory_name(app_name) / stem;
    fs::path last = path.filename();
    if (!last.empty() && last != "." && last != "..") path += ".toml";
    return path;
}

ConfigFileResult<Config> read_config_file(const fs::path& path) {
    using Kind = ConfigFileError::Kind;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return ConfigFileError(Kind::Load, os_error(errno));
        if (auto parent = parent_of(path)) {
            if (auto made = create_parent(*parent); !made) return made.error();
        }
        if (auto written = write_config_file(path, Config::default_config()); !written) return written.error();
        return Config::default_config();
    }
    auto content = read_all(fd);
    ::close(fd);
    if (!content) return ConfigFileError(Kind::Read, os_error(content.error()));
    std::string_view text = *content;
    if (auto bad = invalid_utf8_offset(text)) {
        return ConfigFileError(Kind::Read, fmt::format("invalid UTF-8 at byte {}", *bad));
    }
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    toml::table root;
    try {
        root = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        return ConfigFileError(Kind::BadToml, fmt::format("{} at line {}, column {}", e.description(),
                                                          e.source().begin.line, e.source().begin.column));
    }
    auto config = Config::deserialize(root);
    if (!config) return ConfigFileError(Kind::BadToml, config.error().message());
    return std::move(*config);
}

ConfigFileResult<void> write_config_file(const fs::path& path, const Config& config) {
    using Kind = ConfigFileError::Kind;
    auto parent = parent_of(path);
    if (!parent) return ConfigFileError(Kind::BadDirectory, path.string());
    if (auto made = create_parent(*parent); !made) return made.error();

    auto text = Config::serialize(config);
    if (!text) return ConfigFileError(Kind::Serialize, text.error().message());

    // The new text goes to a file of its own first, so that the rename below
    // replaces the file as a whole or not at all.
    fs::path temp;
    int fd = -1;
    for (int attempt = 1; attempt <= max_temp_name_attempts && fd < 0; ++attempt) {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        long long stamp = nanos >= 0 ? static_cast<long long>(nanos) : attempt;
        temp = with_extension(path, fmt::format("{}_{}_{}", ::getpid(), ::gettid(), stamp));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return ConfigFileError(Kind::Open, os_error(errno));
    }
    if (fd < 0) return ConfigFileError(Kind::Open, "no free temporary file name");

    int err = write_sync_close(fd, *text);
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        // A failed write leaves nothing behind but the file as it was.
        ::unlink(temp.c_str());
        return ConfigFileError(Kind::Write, os_error(err));
    }
    return {};
}

std::string random_uuid() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled < sizeof bytes) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

Config load_config(const MachineIdSource& machine_id_source) {
    auto log = logger(log_target);
    fs::path path = config_path("");
    Config config;
    bool may_replace = true;
    if (auto read = read_config_file(path)) {
        config = std::move(*read);
    } else {
        log->error("Failed to load config: {}", read.error().to_string());
        may_replace = save_broken_copy(path);
    }

    if (config.uuid.empty()) {
        std::string uuid;
        if (auto id = machine_id_source()) {
            uuid = std::move(*id);
        } else {
            uuid = random_uuid();
            log->error("Failed to create machine UUID ({}), generate random", id.error().to_string());
        }
        log->debug("New machine UUID: {}", uuid);
        config.uuid = uuid;
        MACHINE_KEY().set(uuid);
        if (may_replace) {
            if (auto stored = Config::store(config); !stored) {
                log->error("Failed to store config: {}", stored.error().to_string());
            }
        }
    }
    MACHINE_KEY().set(config.uuid);
    return config;
}

Config Config::load() { return load_config([] { return machine_id(); }); }

Result<void> Config::store(const Config& config) {
    logger(log_target)->trace("Storing Kalvero.toml config...");
    if (auto written = write_config_file(config_path(""), config); !written) {
        return CommonError::wrap(CommonError::Kind::Config, written.error().to_string());
    }
    return {};
}

}  // namespace qrt_common
