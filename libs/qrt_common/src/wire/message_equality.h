#pragma once

// Value equality of protocol messages: every schema field and the unknown
// fields compare; the cached size does not. Unknown fields are equal when they
// hold the same values per field number in the same order, however the
// numbers are interleaved.

#include <google/protobuf/message.h>

#include <concepts>

namespace qrt_common {

// Messages of different types are never equal.
bool messages_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace qrt_common

namespace qrt {

// Found by argument-dependent lookup for every generated message type.
template <class M>
    requires std::derived_from<M, google::protobuf::Message>
bool operator==(const M& a, const M& b) {
    return qrt_common::messages_equal(a, b);
}

}  // namespace qrt
