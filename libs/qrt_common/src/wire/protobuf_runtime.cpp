#include "wire/protobuf_runtime.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

namespace qrt_common {

void quiet_protobuf_logging() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

}  // namespace qrt_common
