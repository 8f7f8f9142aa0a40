// The log target of the HTTP front end.
#pragma once

#include "log_target.h"

#include <memory>

namespace kalvero_server {

// Looked up on each use, never kept in a static: a new logger factory (a test's
// capture, the server's own log set-up) replaces the loggers made before it.
inline std::shared_ptr<spdlog::logger> http_log() { return qrt_common::logger("kalvero_server::http_server"); }

}  // namespace kalvero_server
