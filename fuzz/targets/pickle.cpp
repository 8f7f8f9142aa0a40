// Any bytes: the reader gives a text or an error, within its caps, and never
// crashes, leaks or runs over a buffer.
#include "store/pickle.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = kalvero_server::unpickle_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
    // The cap on rendered text holds up to the last item written.
    if (text && text->size() > 2 * kalvero_server::max_pickle_text_bytes) std::abort();
    return 0;
}
