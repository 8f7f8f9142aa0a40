// TFTP datagrams as the server reads them from any client, and the option
// negotiation that turns a request's options into the transfer's.
//
// Checks: a decoded packet encodes to exactly the bytes it came from, or, for
// requests and OACKs whose texts the decoder normalises, to bytes that decode
// to the same packet; negotiation never gives a block size outside the
// protocol's bounds or above the configured limit, nor a zero time-out.
#include "support/fuzz_support.h"

#include "tftp/packet.h"
#include "tftp/server/negotiate.h"

#include <algorithm>

using kalvero_fuzz::check;
using namespace kalvero_pxe::tftp;

namespace {

bool same(const TftpPacket& a, const TftpPacket& b) {
    if (a.index() != b.index()) return false;
    if (auto* da = std::get_if<Data>(&a)) {
        const auto& db = std::get<Data>(b);
        return da->block == db.block && std::equal(da->data.begin(), da->data.end(), db.data.begin(), db.data.end());
    }
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Data>) {
                return false;
            } else {
                return x == std::get<T>(b);
            }
        },
        a);
}

void check_negotiation(const Opts& requested, std::uint8_t flags) {
    ServiceSettings settings;
    if (flags & 1) settings.block_size_limit = 1024;
    settings.ignore_client_timeout = flags & 2;
    settings.ignore_client_block_size = flags & 4;
    const Negotiated n = negotiate_options(requested, settings, (flags & 8) ? std::optional<std::uint64_t>(4096)
                                                                             : std::nullopt);
    check(n.block_size >= min_block_size_bytes && n.block_size <= max_block_size_bytes,
          "negotiated block size outside the protocol's bounds");
    if (settings.block_size_limit) check(n.block_size <= *settings.block_size_limit, "block size above the limit");
    check(n.timeout > std::chrono::steady_clock::duration::zero(), "negotiated time-out is zero");
    if (n.oack.block_size) check(*n.oack.block_size == n.block_size, "OACK block size is not the one used");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto packet = decode_tftp_packet(bytes);
    if (!packet) return 0;
    std::vector<std::uint8_t> out;
    encode_tftp_packet(*packet, out);
    auto again = decode_tftp_packet(out);
    check(again.has_value(), "encoded packet does not decode");
    check(same(*packet, *again), "packet changed through encoding and decoding");
    if (std::holds_alternative<Data>(*packet) || std::holds_alternative<Ack>(*packet)) {
        check(std::equal(out.begin(), out.end(), bytes.begin(), bytes.end()), "DATA or ACK re-encodes differently");
    }
    const std::uint8_t flags = size ? data[size - 1] : 0;
    if (auto* rrq = std::get_if<Rrq>(&*packet)) {
        (void)debug_string(rrq->req);
        check_negotiation(rrq->req.opts, flags);
    } else if (auto* wrq = std::get_if<Wrq>(&*packet)) {
        check_negotiation(wrq->req.opts, flags);
    }
    return 0;
}
