// Loggers by target name ("qrt_common::config", "kalvero_server::server" ...).
//
// The library logs through named loggers and never sets up sinks itself: the
// program's logging set-up installs a factory that gives each new target its
// sinks and level. Before that, a target logs through spdlog's default logger.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>

namespace qrt_common {

using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>(const std::string& target)>;

// The logger of `target`, created on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Installs the factory for targets created from now on, and drops the loggers
// made so far so that they are made again through it.
void set_logger_factory(LoggerFactory factory);

}  // namespace qrt_common
