#include "fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging.h"
#include "platform/system.h"

namespace kalvero_pxe {

void fatal_stop(std::string_view message, std::string_view detail) {
    std::string line(message);
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    logging::flush_logs();
    platform::write_error_line(line);
    std::fflush(stdout);
    std::_Exit(fatal_exit_status);
}

}  // namespace kalvero_pxe
