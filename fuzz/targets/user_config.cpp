// The per-user configuration file, read through read_config_file as a
// program start reads it.
//
// Checks: a file either loads or fails with BadToml or Read; a loaded record
// written back as TOML reads again as the same record (the only refusals of
// the writer being the documented ones).
#include "support/fuzz_support.h"
#include "support/memory_file.h"

#include "config/config_file.h"
#include "unicode_text.h"

using kalvero_fuzz::check;
using namespace qrt_common;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kalvero_fuzz::MemoryFile file(data, size);
    check(file.ok(), "memfd_create failed");
    auto config = read_config_file(file.path());
    if (!config) {
        const auto kind = config.error().kind();
        check(kind == ConfigFileError::Kind::BadToml || kind == ConfigFileError::Kind::Read,
              "unexpected error kind for a file's content");
        check(!config.error().to_string().empty(), "error without a text");
        return 0;
    }
    auto text = Config::serialize(*config);
    if (!text) {
        check(config->auth_header.has_value() && config->servers.empty(), "serialize refused a loaded record");
        return 0;
    }
    toml::table root;
    try {
        root = toml::parse(*text);
    } catch (const toml::parse_error& e) {
        kalvero_fuzz::fail("written record is not TOML: " + std::string(e.description()));
    }
    auto again = Config::deserialize(root);
    check(again.has_value(), "written record does not read back");
    check(*again == *config, "record changed through writing and reading");
    return 0;
}
