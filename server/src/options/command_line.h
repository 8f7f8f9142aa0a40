// The command line of kalvero-server and the merge of everything that makes
// the options: the configuration file (or an empty document), the
// environment, the command line, the check that the CA files are readable
// and the PostgreSQL TLS mode from POSTGRES_SSL_MODE.
#pragma once

#include "base/environment.h"
#include "base/error.h"
#include "options/options.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kalvero_server {

inline constexpr const char* program_name = "kalvero-server";
inline constexpr const char* program_version = "2.8.1705";
inline constexpr const char* program_build = "15407";
inline constexpr const char* program_description = "A remote control software.";

// What the command line gave; unset means the option was not given.
struct CommandLine {
    std::optional<std::string> loglevel;
    std::optional<std::string> server;
    std::optional<std::string> config;
    std::optional<std::string> geoipdb;
    std::optional<std::string> trace;  // read as a number after the CA file check
    bool usepublicip = false;
    bool conflict = false;
    bool usegeorelay = false;
};

// The command line asked to end the process: help or version (status 0,
// text for standard output) or a rejected command line (status 2, text for
// standard error).
struct CommandLineExit {
    int status;
    std::string out;
    std::string err;
};

// `args` as the process got them; the first is the invocation name.
std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

// Builds the options from a parsed command line and `env`.
Result<Options> options_from(const CommandLine& command_line, const Environment& env);

// The options of this run, from `args` and the process's environment. Help,
// version and a rejected command line print their text and end the process
// (ProcessExit) without returning.
Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace kalvero_server
