// The settings every transfer gets a copy of.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kalvero_pxe::tftp {

struct ServiceSettings {
    // How long a transfer waits for its peer before it resends, unless the
    // peer negotiated a time-out of its own.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(3);
    // Upper bound on a negotiated block size.
    std::optional<std::uint16_t> block_size_limit;
    // Resends after the first send of a packet before a transfer gives up.
    std::uint32_t max_send_retries = 100;
    bool ignore_client_timeout = false;
    bool ignore_client_block_size = false;
};

}  // namespace kalvero_pxe::tftp
