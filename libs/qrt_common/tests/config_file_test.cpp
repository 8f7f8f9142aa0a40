// These tests set HOME and XDG_CONFIG_HOME and change MACHINE_KEY; each test
// runs as a process of its own under ctest.
#include "config/config_file.h"

#include "log_target.h"
#include "shell_fixture.h"
#include "config/version.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace qrt_common {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::read_text;
using testing::run_command;
using testing::TempDir;
using testing::write_bytes;

// Collects what the configuration code logs.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), logger_(logger("qrt_common::config")) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() {
        logger_->flush();
        return stream_.str();
    }
    bool has(const std::string& line) { return text().find(line + "\n") != std::string::npos; }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

MachineIdSource fixed_id(std::string id) {
    return [id] { return Result<std::string>(id); };
}

MachineIdSource must_not_ask() {
    return [] {
        ADD_FAILURE() << "the machine id was asked for";
        return Result<std::string>("unexpected");
    };
}

mode_t file_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Config read_back(const fs::path& path) {
    auto config = read_config_file(path);
    EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
    return config ? *config : Config{};
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { use_home(home_.path()); }

    void use_home(const fs::path& home) {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        dir_ = home / ".config" / "kalvero";
        file_ = dir_ / "Kalvero.toml";
    }

    TempDir home_;
    fs::path dir_;
    fs::path file_;
};

TEST_F(ConfigFile, PathFollowsHomeAndXdgConfigHome) {
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    std::string user_home = entry->pw_dir;

    struct Case {
        const char* home;  // nullptr: unset
        const char* xdg;
        const char* suffix;
        std::string path;
    };
    const Case cases[] = {
        {"/home/u", nullptr, "", "/home/u/.config/kalvero/Kalvero.toml"},
        {"/home/u", "/cfg", "", "/cfg/kalvero/Kalvero.toml"},
        {"/home/u", "relative/cfg", "", "/home/u/.config/kalvero/Kalvero.toml"},
        {"/home/u", "", "", "/home/u/.config/kalvero/Kalvero.toml"},
        {"", nullptr, "", user_home + "/.config/kalvero/Kalvero.toml"},
        {nullptr, nullptr, "", user_home + "/.config/kalvero/Kalvero.toml"},
        {"rel", nullptr, "", "rel/.config/kalvero/Kalvero.toml"},
        {"/home/u", nullptr, "2", "/home/u/.config/kalvero/Kalvero2.toml"},
        {"/home/u", nullptr, ".b", "/home/u/.config/kalvero/Kalvero.b.toml"},
    };
    for (const auto& c : cases) {
        if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
        if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1); else ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(config_path(c.suffix), fs::path(c.path))
            << "HOME=" << (c.home ? c.home : "(unset)") << " XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)");
    }
    EXPECT_EQ(APP_NAME().get(), "Kalvero");
}

TEST_F(ConfigFile, FirstLoadCreatesTheFileWithTheMachineIdAndLaterLoadsOnlyRead) {
    LogCapture log;
    Config first = load_config(fixed_id("machine-1"));
    EXPECT_EQ(first.uuid, "machine-1");
    EXPECT_EQ(MACHINE_KEY().get(), "machine-1");
    EXPECT_TRUE(log.has("debug New machine UUID: machine-1"));
    EXPECT_TRUE(log.has("trace Storing Kalvero.toml config..."));
    EXPECT_FALSE(log.has("error Failed to load config: Bad TOML data"));

    Config expected;
    expected.uuid = "machine-1";
    EXPECT_EQ(read_back(file_), expected);
    EXPECT_EQ(file_mode(file_), 0600u);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Kalvero.toml"});  // no temporary file left

    // Python's TOML reader agrees on the file.
    auto python = run_command(dir_, "/usr/bin/python3 -c 'import sys, tomllib; d = tomllib.load(open(\"Kalvero.toml\", \"rb\")); "
                                    "print(d[\"uuid\"], len(d), d[\"servers\"], d[\"current_server\"])'");
    EXPECT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(python.output, "machine-1 15 [] 0\n");

    // A file that has its UUID is read and left alone.
    auto bytes = read_bytes(file_);
    auto node = inode(file_);
    MACHINE_KEY().set("something else");
    Config second = load_config(must_not_ask());
    EXPECT_EQ(second, first);
    EXPECT_EQ(MACHINE_KEY().get(), "machine-1");
    EXPECT_EQ(read_bytes(file_), bytes);
    EXPECT_EQ(inode(file_), node);
}

TEST_F(ConfigFile, LoadTakesTheHostIdentity) {
    auto host = machine_id();
    ASSERT_TRUE(host) << host.error().to_string();
    Config config = Config::load();
    EXPECT_EQ(config.uuid, *host);
    EXPECT_EQ(read_back(file_).uuid, *host);
}

TEST_F(ConfigFile, BrokenFileIsCopiedByteForByteBeforeItIsReplaced) {
    struct Case {
        std::string content;
        const char* error;
    };
    const Case cases[] = {
        {"id = 'unterminated\n", "Bad TOML data"},
        {"id = 5\npassword = 'kept?'\n", "Bad TOML data"},
        {"\xEF\xBB\xBF[[servers]]\nport = 70000\n", "Bad TOML data"},
        {"id = '\xFF\xFE'\nsalt = 'x'\n", "Failed to read configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir home;
        use_home(home.path());
        fs::create_directories(dir_);
        write_bytes(file_, c.content);

        LogCapture log;
        Config config = load_config(fixed_id("machine-2"));
        EXPECT_TRUE(log.has(std::string("error Failed to load config: ") + c.error)) << log.text();
        EXPECT_TRUE(log.has("info Broken config saved")) << log.text();

        Config expected;
        expected.uuid = "machine-2";
        EXPECT_EQ(config, expected);
        EXPECT_EQ(MACHINE_KEY().get(), "machine-2");
        EXPECT_EQ(read_back(file_), expected);

        auto names = names_in(dir_);
        ASSERT_EQ(names.size(), 2u);
        const std::string& copy = names[0];
        ASSERT_EQ(copy.substr(0, 20), "Kalvero.broken_toml_");
        ASSERT_EQ(copy.size(), 24u);
        int number = std::stoi(copy.substr(20));
        EXPECT_GE(number, 1000);
        EXPECT_LE(number, 9998);
        EXPECT_EQ(read_text(dir_ / copy), c.content);
        EXPECT_EQ(file_mode(dir_ / copy), 0600u);
        EXPECT_EQ(names[1], "Kalvero.toml");
    }
}

TEST_F(ConfigFile, BrokenFileIsKeptWhenNoCopyCanBeMade) {
    fs::create_directories(dir_);
    // Every name a copy could take already holds an earlier copy, which must
    // not be overwritten either.
    for (int n = 1000; n <= 9998; ++n) write_bytes(dir_ / ("Kalvero.broken_toml_" + std::to_string(n)), std::string("earlier"));
    std::string broken = "id = 'settings the user wants back\n";
    write_bytes(file_, broken);

    LogCapture log;
    Config config = load_config(fixed_id("machine-3"));
    EXPECT_EQ(config.uuid, "machine-3");
    EXPECT_EQ(MACHINE_KEY().get(), "machine-3");
    EXPECT_TRUE(log.has("error Failed to load config: Bad TOML data")) << log.text();
    EXPECT_FALSE(log.has("info Broken config saved")) << log.text();

    EXPECT_EQ(read_text(file_), broken);
    int overwritten = 0;
    for (int n = 1000; n <= 9998; ++n) {
        overwritten += read_text(dir_ / ("Kalvero.broken_toml_" + std::to_string(n))) != "earlier";
    }
    EXPECT_EQ(overwritten, 0);
    EXPECT_EQ(names_in(dir_).size(), 9000u);
}

TEST_F(ConfigFile, MachineIdFailuresAndEmptyIds) {
    {
        LogCapture log;
        Config config = load_config([] {
            return Result<std::string>(CommonError::io({ENOENT, boost::system::system_category()}));
        });
        const std::string& uuid = config.uuid;
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(uuid[i], '-') << uuid;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        EXPECT_TRUE(log.has("error Failed to create machine UUID (No such file or directory (os error 2)), generate random"))
            << log.text();
        EXPECT_EQ(read_back(file_).uuid, uuid);
        EXPECT_NE(random_uuid(), random_uuid());
    }
    {
        // An empty identity is taken as it is, and asked for again next time.
        TempDir home;
        use_home(home.path());
        Config config = load_config(fixed_id(""));
        EXPECT_EQ(config.uuid, "");
        EXPECT_EQ(MACHINE_KEY().get(), "");
        EXPECT_NE(read_text(file_).find("uuid = ''\n"), std::string::npos);
        EXPECT_EQ(load_config(fixed_id("later")).uuid, "later");
        EXPECT_EQ(read_back(file_).uuid, "later");
    }
}

TEST_F(ConfigFile, StoreThatCannotSerializeLeavesTheFileAsItWas) {
    fs::create_directories(dir_);
    std::string content = "id = 'peer-5'\n\n[auth_header]\nscheme = 'Basic'\nlogin = 'l'\npassword = 'p'\n";
    write_bytes(file_, content);

    LogCapture log;
    Config config = load_config(fixed_id("machine-4"));
    EXPECT_EQ(config.id, "peer-5");
    EXPECT_EQ(config.uuid, "machine-4");
    EXPECT_EQ(MACHINE_KEY().get(), "machine-4");
    EXPECT_TRUE(log.has("error Failed to store config: Failed to serialize configuration data into TOML"))
        << log.text();
    EXPECT_EQ(read_text(file_), content);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Kalvero.toml"});

    auto stored = Config::store(config);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), CommonError::Kind::Config);
}

TEST_F(ConfigFile, FailedReplaceLeavesNoTemporaryFileBehind) {
    // A directory where the file should be: the new text is written, but
    // cannot take the file's place.
    fs::create_directories(file_);
    auto written = write_config_file(file_, Config{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ConfigFileError::Kind::Write);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"Kalvero.toml"});
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(ConfigFile, PathsWithoutADirectoryAreRefused) {
    for (const char* path : {"", "/"}) {
        auto written = write_config_file(path, Config{});
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error().kind(), ConfigFileError::Kind::BadDirectory);
        EXPECT_EQ(written.error().to_string(),
                  std::string("Bad configuration directory: \"") + path + "\" is a root or prefix");
        auto read = read_config_file(path);
        ASSERT_FALSE(read) << path;
    }
    EXPECT_EQ(read_config_file("").error().to_string(), "Bad configuration directory: \"\" is a root or prefix");

    // A missing directory is made, with its ancestors.
    auto nested = home_.path() / "a" / "b" / "Kalvero.toml";
    ASSERT_TRUE(read_config_file(nested));
    EXPECT_EQ(read_back(nested), Config{});
}

}  // namespace
}  // namespace qrt_common
