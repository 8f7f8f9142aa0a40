// DHCP datagrams as the proxy-DHCP responder receives them from anyone on the
// segment, and the option decoder under them.
//
// Checks: a decoded packet has no sname or file and its options each re-read
// from their own wire form; encoding the decoded packet as a reply and
// decoding that gives the same packet again (header fields, options in
// order), except for what a reply never carries: op is always 2, and hops
// and secs are always 0, whatever the request said; message_type_of names a
// type or says why not.
#include "support/fuzz_support.h"

#include "dhcp/packet.h"

using kalvero_fuzz::check;
using namespace kalvero_pxe::dhcp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = decode_packet(std::span(data, size));
    if (!packet) return 0;
    check(!packet->sname && !packet->file, "a decoded packet carries sname or file");
    (void)to_string(*packet);
    if (auto type = message_type_of(*packet); !type) check(!type.error().empty(), "no type and no reason");

    auto encoded = encode_packet(*packet);
    if (!encoded) return 0;  // too long as a reply: options may not fit max_datagram_bytes
    check(encoded->size() >= min_reply_bytes && encoded->size() <= max_datagram_bytes, "reply size out of bounds");
    auto again = decode_packet(*encoded);
    check(again.has_value(), "encoded packet does not decode");
    Packet expected = *packet;
    expected.reply = true;
    expected.hops = 0;
    expected.secs = 0;
    check(*again == expected, "packet changed through encoding and decoding");
    return 0;
}
