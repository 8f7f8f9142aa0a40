#include "tftp_start.h"

#include "tftp/server/server.h"

namespace kalvero_pxe {

void run_tftp_server(const std::string& tftp_home) { tftp::run_tftp_server(tftp_home); }

}  // namespace kalvero_pxe
