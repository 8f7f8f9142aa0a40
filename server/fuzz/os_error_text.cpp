// The reader's errors never come from the system, so the fuzz target needs
// only a stand-in for the common library's OS error text (which would bring
// the whole library with it).
#include "common_error.h"

#include <cstring>

namespace qrt_common {

std::string os_error_text(int errnum) { return std::strerror(errnum); }

}  // namespace qrt_common
