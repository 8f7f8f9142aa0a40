// The stored peer record (ServerState) and relay list JSON that every
// instance reads back from Redis and PostgreSQL.
//
// Input: byte 0 picks the reader (ServerState, one Relay, a relay list); the
// rest is the JSON text. Checks: what reads writes back to a text that reads
// as an equal value (ServerState fails to write only for a time before the
// epoch); a refusal carries a message.
#include "support/fuzz_support.h"

#include "store/server_state.h"

using kalvero_fuzz::check;
using namespace kalvero_server;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view json = kalvero_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto state = ServerState::deserialize(json);
            if (!state) {
                check(!state.error().message().empty(), "refusal without a message");
                return 0;
            }
            (void)state->fmt_debug();
            auto text = serialize_server_state(*state);
            if (!text) {
                check(state->created.secs < 0 || (state->updated && state->updated->secs < 0),
                      "a record after the epoch does not write");
                return 0;
            }
            auto again = ServerState::deserialize(*text);
            check(again.has_value(), "written record does not read");
            check(*again == *state, "record changed through writing and reading");
            check(serialize_server_state(*again).value() == *text, "writing is not stable");
            break;
        }
        case 1: {
            auto relay = Relay::deserialize(json);
            if (!relay) {
                check(!relay.error().message().empty(), "refusal without a message");
                return 0;
            }
            auto again = Relay::deserialize(relay->serialize());
            check(again.has_value() && *again == *relay, "relay changed through writing and reading");
            break;
        }
        default: {
            auto relays = deserialize_relays(json);
            if (!relays) {
                check(!relays.error().message().empty(), "refusal without a message");
                return 0;
            }
            auto again = deserialize_relays(serialize_relays(*relays));
            check(again.has_value() && *again == *relays, "relay list changed through writing and reading");
            break;
        }
    }
    return 0;
}
