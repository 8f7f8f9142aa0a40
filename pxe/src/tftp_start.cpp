#include "tftp_start.h"

#include <chrono>
#include <thread>

namespace kalvero_pxe {

// Placeholder until the TFTP server lands: keeps the process (and with it the
// DHCP responders) alive, as the server would.
void run_tftp_server(const std::string&) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace kalvero_pxe
