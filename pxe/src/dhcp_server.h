// One proxy-DHCP responder: a blocking receive loop on one UDP port, run on a
// thread of its own. The two responders (ports 67 and 4011) share nothing.
#pragma once

#include "dhcp/server.h"

namespace kalvero_pxe {

// Binds 0.0.0.0:context.port with broadcast allowed and answers datagrams
// for as long as the process lives. When the socket cannot be set up, the
// reason goes to the console and the function returns; the rest of the
// program goes on.
void run_dhcp_server(dhcp::DhcpContext context);

}  // namespace kalvero_pxe
