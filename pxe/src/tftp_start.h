// The start of the TFTP server, called by the program entry on the main
// thread when this host serves the boot files itself.
#pragma once

#include <string>

namespace kalvero_pxe {

// Serves the files below tftp_home on UDP port 69 of every interface for as
// long as the process lives; a failure to start is a fatal stop.
void run_tftp_server(const std::string& tftp_home);

}  // namespace kalvero_pxe
