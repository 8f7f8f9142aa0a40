// The server's options file: the TOML document as the command line reads it,
// then Options::deserialize with an empty environment.
//
// Checks: a document either gives a record or an OptionsError with a text;
// the same table printed by toml++ and read again gives the same record; the
// log line of a record never shows its database password or API key.
#include "support/fuzz_support.h"

#include "options/options.h"

#include <sstream>

using kalvero_fuzz::check;
using namespace kalvero_server;

namespace {

std::optional<std::string> no_variable(const std::string&) { return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kalvero_fuzz::as_text(data, size);
    toml::table document;
    try {
        document = toml::parse(text, std::string_view("fuzz.toml"));
    } catch (const toml::parse_error&) {
        return 0;
    }
    const Environment env = no_variable;
    auto options = Options::deserialize(document, env);
    if (!options) {
        check(!options.error().message.empty(), "options error without a text");
        (void)options.error().to_string();
        return 0;
    }

    std::ostringstream printed;
    printed << toml::toml_formatter(document);
    toml::table reread;
    try {
        reread = toml::parse(printed.str());
    } catch (const toml::parse_error&) {
        return 0;  // toml++'s own writer, not ours
    }
    // toml++ writes some strings as multi-line literals that their own
    // quotes end early (five quotes in a row): a document its writer changes
    // says nothing about the options reader.
    if (reread != document) return 0;
    auto again = Options::deserialize(reread, env);
    check(again.has_value() && *again == *options, "the same table reads as another record");

    constexpr std::string_view secret = "never-logged-secret";
    options->db_pass = std::string(secret);
    options->api_key = std::string(secret);
    if (options->fmt_debug().find(secret) != std::string::npos) {
        check(text.find(secret) != std::string_view::npos, "log line shows a secret");
    }
    return 0;
}
