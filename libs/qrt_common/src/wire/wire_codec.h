#pragma once

// Binary encoding and decoding of the protocol messages.
//
// Encoding is the generated code's own: fields in number order, defaults left
// out, unknown fields after the known ones. Decoding is ours, driven by the
// message's descriptor, because the protocol's rules differ from the stock
// parser's: a singular message field or one-of arm that occurs again replaces
// the earlier value whole instead of merging into it, an int32 or enumeration
// outside the 32-bit range is an error, groups are skipped and not kept, and
// each malformed input has its own error text (see DecodeError).

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/decode_error.h"
#include "wire/wire_reader.h"

namespace qrt_common {

// Reads fields from `reader` up to the end of its current limit (or of the
// input) and merges them into `message`: the last occurrence of a singular
// field wins, repeated fields append. On error the message is partly filled
// and must be discarded. Never touches the cached size.
DecodeResult<void> merge_from(google::protobuf::Message& message, WireReader& reader);

// Decodes one whole buffer as one message, with a nesting limit of 100.
DecodeResult<void> decode_into(google::protobuf::Message& message,
                               std::span<const std::uint8_t> bytes);

template <class M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
    M message;
    if (auto r = decode_into(message, bytes); !r) return r.error();
    return message;
}

template <class M>
DecodeResult<M> decode(std::string_view bytes) {
    return decode<M>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Computes the encoded size and stores it as the cached size of the message and
// of every nested message (the encoder's length prefixes read them).
std::uint64_t compute_size(const google::protobuf::Message& message);

// Writes the encoding using the cached sizes: compute_size must come first,
// with no change to the message in between.
void write_to(const google::protobuf::Message& message,
              google::protobuf::io::CodedOutputStream& output);

// Sizes the message and encodes it into a buffer of exactly that size.
std::string encode(const google::protobuf::Message& message);

}  // namespace qrt_common
