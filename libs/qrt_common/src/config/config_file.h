// Where the per-user configuration file lives, and how it is read and written.
//
// The file is replaced only as a whole (temporary file, fsync, rename), owner
// readable only. A file that can't be loaded is first copied byte for byte to
// Kalvero.broken_toml_NNNN beside it; when that copy can't be made the file is
// left alone, so the user's settings are never lost to a fresh default.
#pragma once

#include "common_error.h"
#include "config/config.h"

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qrt_common {

// A process-wide text behind a reader-writer lock; readers get a copy.
class SharedText {
public:
    explicit SharedText(std::string value) : value_(std::move(value)) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::string get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    std::string value_;
};

// The application name, "Kalvero"; it names the file and its directory.
SharedText& APP_NAME();
// The machine UUID published by Config::load (empty before); the key material
// of stored secrets.
SharedText& MACHINE_KEY();

class ConfigFileError {
public:
    enum class Kind : std::uint8_t {
        BadToml,          // the text is not a valid configuration document
        CreateDirectory,  // the directory (or an ancestor) can't be created
        Load,             // the file can't be opened, and it does exist
        BadDirectory,     // the path has no parent directory
        Serialize,        // the record can't be written as TOML
        Write,            // writing, syncing or renaming the temporary file failed
        Read,             // the file can't be read whole as UTF-8 text
        Open,             // the temporary file can't be created
    };

    ConfigFileError() = default;  // Result<T>::error() needs one
    ConfigFileError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

    Kind kind() const { return kind_; }
    // The underlying failure (OS error, TOML reader or writer text); for
    // BadDirectory the path.
    const std::string& cause() const { return cause_; }
    // The fixed text of the kind; BadDirectory adds the quoted path.
    std::string to_string() const;

private:
    Kind kind_ = Kind::Read;
    std::string cause_;
};
[[noreturn]] void throw_exception_from_error(const ConfigFileError& e, const boost::source_location& loc);

template <class T>
using ConfigFileResult = boost::system::result<T, ConfigFileError>;

// The configuration file: $XDG_CONFIG_HOME (when absolute) or $HOME/.config,
// then "kalvero", then APP_NAME + suffix + ".toml". Without HOME the home
// directory comes from the user database; without any, the empty path.
std::filesystem::path config_path(std::string_view suffix);

// Reads the file; a missing file is created with the default record first.
ConfigFileResult<Config> read_config_file(const std::filesystem::path& path);

// Replaces the file as a whole with the record.
ConfigFileResult<void> write_config_file(const std::filesystem::path& path, const Config& config);

// Where Config::load takes the machine UUID of a record that has none.
using MachineIdSource = std::function<Result<std::string>()>;

// Config::load with another identity source than machine_id().
Config load_config(const MachineIdSource& machine_id_source);

// A random version-4 UUID in its 36-character lower-case form.
std::string random_uuid();

}  // namespace qrt_common
