#include "tftp/server/negotiate.h"

#include <algorithm>

namespace kalvero_pxe::tftp {

Negotiated negotiate_options(const Opts& requested, const ServiceSettings& settings,
                             std::optional<std::uint64_t> transfer_size) {
    Negotiated result;
    if (!settings.ignore_client_block_size && requested.block_size) {
        std::uint16_t size = *requested.block_size;
        if (settings.block_size_limit) size = std::min(size, *settings.block_size_limit);
        result.oack.block_size = size;
    }
    if (!settings.ignore_client_timeout && requested.timeout) {
        result.oack.timeout = requested.timeout;
    }
    result.oack.transfer_size = transfer_size;
    result.block_size = result.oack.block_size.value_or(DEFAULT_BLOCK_SIZE);
    result.timeout =
        result.oack.timeout ? std::chrono::seconds(*result.oack.timeout) : settings.timeout;
    return result;
}

}  // namespace kalvero_pxe::tftp
