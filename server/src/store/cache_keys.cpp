#include "store/cache_keys.h"

namespace kalvero_server {

std::string cache_key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::size_t size = prefix.size();
    for (const auto part : parts) size += 1 + part.size();
    std::string key;
    key.reserve(size);
    key.append(prefix);
    const bool escape = parts.size() > 1;
    for (const auto part : parts) {
        key.push_back(':');
        if (!escape) {
            key.append(part);
            continue;
        }
        for (const char c : part) {
            if (c == '%') {
                key.append("%25");
            } else if (c == ':') {
                key.append("%3A");
            } else {
                key.push_back(c);
            }
        }
    }
    return key;
}

}  // namespace kalvero_server
