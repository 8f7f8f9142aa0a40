#pragma once

namespace qrt_common {

// The protobuf runtime prints its own complaints to stderr; our errors are
// values and our logs go through spdlog, so that output is switched off once.
void quiet_protobuf_logging();

}  // namespace qrt_common
