// A fatal stop: the program cannot go on (bad start-up value, a server that
// cannot run). It prints "<message>: <detail>" on standard error, writes out
// the logs and ends the process with a failure status at once, without
// running destructors under threads that are still working.
#pragma once

#include <string_view>

namespace kalvero_pxe {

inline constexpr int fatal_exit_status = 1;

[[noreturn]] void fatal_stop(std::string_view message, std::string_view detail);

}  // namespace kalvero_pxe
