// Option negotiation shared by read and write transfers: what the OACK
// carries and the block size and time-out the transfer then uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tftp/packet.h"
#include "tftp/server/settings.h"

namespace kalvero_pxe::tftp {

struct Negotiated {
    Opts oack;  // empty: no OACK, the transfer starts plainly
    std::uint16_t block_size = DEFAULT_BLOCK_SIZE;
    std::chrono::steady_clock::duration timeout{};
};

// transfer_size is what the OACK's "tsize" answers with: for a read, the
// file size when the request asked with 0; for a write, the request's own
// value. Nothing leaves "tsize" out.
Negotiated negotiate_options(const Opts& requested, const ServiceSettings& settings,
                             std::optional<std::uint64_t> transfer_size);

}  // namespace kalvero_pxe::tftp
