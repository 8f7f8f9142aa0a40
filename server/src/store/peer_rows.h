// Reading a peers_server row into a peer record, the same way for the bulk
// load and for the single-peer reads.
#pragma once

#include "base/error.h"
#include "store/pg_result.h"
#include "store/server_state.h"

namespace kalvero_server {

// Columns are read in a fixed order and the first failure is the one
// reported: "error retrieving column <name>: <reason>", or the address
// parser's error for an addr that is no socket address.
Result<ServerState> server_state_from_row(const PgRow& row);

}  // namespace kalvero_server
