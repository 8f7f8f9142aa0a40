// The protocol's binary decoder on the envelope messages a peer or the master
// sends: RendezvousMessage, RelayedRendezvousMessage and the facade's
// ServerMessage.
//
// Checks: a decode either succeeds or gives one of the DecodeError kinds with
// its text; what decodes re-encodes to bytes that decode to an equal message,
// the encoding is stable and its size is what compute_size says; the readable
// text of a decoded message can always be made.
#include "support/fuzz_support.h"

#include "facade.pb.h"
#include "rendezvous.pb.h"
#include "wire/message_equality.h"
#include "wire/readable_text.h"
#include "wire/wire_codec.h"

using kalvero_fuzz::check;

namespace {

template <class M>
void round_trip(std::span<const std::uint8_t> input) {
    auto decoded = qrt_common::decode<M>(input);
    if (!decoded) {
        const auto kind = decoded.error().kind;
        check(kind >= qrt_common::DecodeErrorKind::incorrect_tag &&
                  kind <= qrt_common::DecodeErrorKind::unexpected_eof,
              "decode error of an unknown kind");
        check(!decoded.error().message().empty(), "decode error without a text");
        return;
    }
    const std::string bytes = qrt_common::encode(*decoded);
    check(qrt_common::compute_size(*decoded) == bytes.size(), "compute_size differs from the encoding");
    auto again = qrt_common::decode<M>(bytes);
    check(again.has_value(), "the encoding of a decoded message does not decode");
    check(qrt_common::messages_equal(*decoded, *again), "round trip changed the message");
    check(qrt_common::encode(*again) == bytes, "encoding is not stable");
    (void)qrt_common::readable_text(*decoded);
    (void)qrt_common::readable_text(*decoded, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip<qrt::RendezvousMessage>(input);
    round_trip<qrt::RelayedRendezvousMessage>(input);
    round_trip<qrt::ServerMessage>(input);
    return 0;
}
