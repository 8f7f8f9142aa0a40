#include "options/command_line.h"

#include "common_error.h"
#include "base/decimal.h"
#include "base/fatal.h"
#include "options/key_files.h"
#include "unicode_text.h"
#include "base/whole_file.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace kalvero_server {
namespace {

struct OptionSpec {
    char short_name;
    const char* long_name;
    const char* value_name;  // nullptr for a flag
    const char* help;
};

constexpr OptionSpec option_specs[] = {
    {'l', "loglevel", "LEVEL", "Log level"},
    {'s', "server", "DOMAIN", "Specify server domain name"},
    {'C', "config", "PATH", "Path to config"},
    {'G', "geoipdb", "PATH", "Path to geo ip database (MaxMind)"},
    {'t', "trace", "LEVEL", "Trace protocol level (1-9)"},
    {'p', "usepublicip", nullptr, "Set to use public IP"},
    {'c', "conflict", nullptr, "Change ID for peers with same hostname"},
    {'g', "usegeorelay", nullptr, "Search for the nearest relay when request relay connection"},
    {'h', "help", nullptr, "Print help"},
    {'V', "version", nullptr, "Print version"},
};

const std::vector<std::string> log_levels = {"trace", "debug", "info", "warn", "error"};

std::string version_line() {
    return std::string(program_name) + " " + program_version + "-" + program_build + "\n";
}

std::string usage_line() { return std::string("Usage: ") + program_name + " [OPTIONS]\n"; }

std::string help_text() {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const auto& spec : option_specs) {
        std::string left = std::string("  -") + spec.short_name + ", --" + spec.long_name;
        if (spec.value_name != nullptr) left += std::string(" <") + spec.value_name + ">";
        std::string right = spec.help;
        if (std::string_view(spec.long_name) == "loglevel") {
            right += " [possible values: trace, debug, info, warn, error]";
        }
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), std::move(right));
    }
    std::string text = version_line() + program_description + "\n\n" + usage_line() + "\nOptions:\n";
    for (const auto& [left, right] : rows) {
        text += left + std::string(width - left.size() + 2, ' ') + right + "\n";
    }
    return text;
}

CommandLineExit rejected(const std::string& message) {
    return CommandLineExit{exit_status_usage, "",
                           "error: " + message + "\n\n" + usage_line() +
                               "\nFor more information, try '--help'.\n"};
}

std::string option_names(const OptionSpec& spec) {
    return std::string("-") + spec.short_name + ",--" + spec.long_name;
}

Result<std::string> read_config_text(const std::string& path) {
    auto bytes = read_whole_file(path);
    auto failure = [&](std::string cause) {
        return Error(std::move(cause)).context("Config file read error: " + path);
    };
    if (!bytes) return failure(qrt_common::os_error_text(bytes.error().errnum));
    if (!qrt_common::is_valid_utf8(*bytes)) return failure("stream did not contain valid UTF-8");
    std::string text = std::move(*bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// The TOML reader refuses a key given twice in one table before the record
// sees it; say so in the record's own words.
std::string parse_failure_text(std::string_view description) {
    constexpr std::string_view redefine = "cannot redefine existing ";
    const std::size_t at = description.find(redefine);
    if (at != std::string_view::npos) {
        const std::size_t open = description.find('\'', at + redefine.size());
        const std::size_t close = description.rfind('\'');
        if (open != std::string_view::npos && close > open + 1) {
            return "duplicate field `" + std::string(description.substr(open + 1, close - open - 1)) +
                   "`";
        }
    }
    return std::string(description);
}

// Without a file the record is read from an empty document.
Result<Options> read_config(const std::optional<std::string>& path, const Environment& env) {
    toml::table document;
    if (path) {
        auto text = read_config_text(*path);
        if (!text) return text.error();
        try {
            document = toml::parse(*text, std::string_view(*path));
        } catch (const toml::parse_error& failure) {
            const auto& where = failure.source().begin;
            return Error(parse_failure_text(failure.description()) + " at line " +
                         std::to_string(where.line) + ", column " + std::to_string(where.column))
                .context("Config parse error");
        }
    }
    auto options = Options::deserialize(document, env);
    if (!options) return Error(options.error().to_string()).context("Config parse error");
    return std::move(*options);
}

struct SslModeName {
    const char* text;
    SslMode mode;
};
constexpr SslModeName ssl_mode_texts[] = {{"disable", SslMode::Disable},
                                          {"allow", SslMode::Allow},
                                          {"prefer", SslMode::Prefer},
                                          {"require", SslMode::Require},
                                          {"verify-ca", SslMode::VerifyCa}};

Result<SslMode> ssl_mode_from_environment(const Environment& env) {
    const std::string text = environment_text(env, "POSTGRES_SSL_MODE").value_or("disable");
    for (const auto& entry : ssl_mode_texts) {
        if (text == entry.text) return entry.mode;
    }
    return Error("Invalid option variable POSTGRES_SSL_MODE: '" + text +
                 "'. Valid values: 'disable', 'allow', 'prefer', 'require', 'verify-ca'.");
}

}  // namespace

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (!qrt_common::is_valid_utf8(arg)) return rejected("invalid UTF-8 was detected in one or more arguments");
    }
    CLI::App app(program_description, program_name);
    app.set_help_flag(option_names(option_specs[8]), option_specs[8].help);
    app.set_version_flag(option_names(option_specs[9]), version_line());

    std::string values[5];
    std::vector<CLI::Option*> options;
    for (int i = 0; i < 5; ++i) {
        options.push_back(app.add_option(option_names(option_specs[i]), values[i], option_specs[i].help));
    }
    options[0]->check(CLI::IsMember(log_levels));
    bool flags[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        options.push_back(app.add_flag(option_names(option_specs[5 + i]), flags[i], option_specs[5 + i].help));
    }

    // CLI11 takes the arguments last first, without the invocation name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{0, help_text(), ""};
    } catch (const CLI::CallForVersion&) {
        return CommandLineExit{0, version_line(), ""};
    } catch (const CLI::ParseError& failure) {
        return rejected(failure.what());
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i]->count() > 1) {
            return rejected(std::string("the argument '--") + option_specs[i].long_name +
                            "' cannot be used multiple times");
        }
    }

    CommandLine result;
    std::optional<std::string>* targets[] = {&result.loglevel, &result.server, &result.config,
                                             &result.geoipdb, &result.trace};
    for (int i = 0; i < 5; ++i) {
        if (options[i]->count() > 0) *targets[i] = values[i];
    }
    result.usepublicip = flags[0];
    result.conflict = flags[1];
    result.usegeorelay = flags[2];
    return result;
}

Result<Options> options_from(const CommandLine& command_line, const Environment& env) {
    auto read = read_config(command_line.config, env);
    if (!read) return read.error();
    Options options = std::move(*read);

    if (command_line.server) options.this_server = *command_line.server;
    if (command_line.loglevel) options.log_level = *command_line.loglevel;
    if (command_line.geoipdb) options.geoip_db = *command_line.geoipdb;

    // Only proves the CA files readable; their users read them again.
    if (auto key = read_key_file(options.ca_key); !key) return key.error();
    if (auto cert = read_certificate_file(options.ca_cert); !cert) return cert.error();

    if (command_line.trace) {
        auto level = parse_unsigned_decimal<std::uint8_t>(*command_line.trace);
        if (!level) return Error(level.error());
        options.trace = *level;
    }
    // Flags can only switch a setting on.
    if (command_line.usepublicip) options.use_public_ip = true;
    if (command_line.conflict) options.conflict = true;
    if (command_line.usegeorelay) options.use_geo_relay = true;

    auto ssl_mode = ssl_mode_from_environment(env);
    if (!ssl_mode) return ssl_mode.error();
    options.db_ssl_mode = *ssl_mode;
    return options;
}

Result<Options> parse_options(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        throw ProcessExit{exit->status};
    }
    return options_from(std::get<CommandLine>(parsed), process_environment());
}

}  // namespace kalvero_server
