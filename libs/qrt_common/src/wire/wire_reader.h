#pragma once

// A reader of the protocol-buffers wire format over one byte buffer: varints,
// fixed-width values, length-delimited payloads, a stack of length limits for
// nested messages and a nesting-depth counter.
//
// Every read returns false on failure and records the first error, which the
// caller fetches with error(); after a failure the reader must be dropped.
// Lengths are checked against what is left before anything is allocated, so a
// hostile length prefix costs nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wire/decode_error.h"

namespace qrt_common {

class WireReader {
public:
    // Deep enough for every message of our schemas (the deepest is four levels),
    // shallow enough that a hostile input cannot exhaust the stack.
    static constexpr int default_recursion_limit = 100;

    explicit WireReader(std::span<const std::uint8_t> input,
                        int recursion_limit = default_recursion_limit);

    // Reads the next tag into `tag`; sets `at_end` instead at the end of the
    // current limit, or of the input when no limit is set.
    bool read_tag(std::uint32_t& tag, bool& at_end);
    bool read_varint(std::uint64_t& value);
    bool read_fixed32(std::uint32_t& value);
    bool read_fixed64(std::uint64_t& value);
    bool read_length_delimited(std::string& payload);
    bool skip_length_delimited();

    // Enters a nested message whose length prefix comes next; `saved` keeps the
    // enclosing limit for leave_message().
    bool enter_message(std::size_t& saved);
    void leave_message(std::size_t saved);

    // Nesting without a length (groups).
    bool enter_group();
    void leave_group();

    bool fail(DecodeErrorKind kind, std::int64_t value = 0);
    const DecodeError& error() const { return *error_; }

private:
    static constexpr std::size_t no_limit = SIZE_MAX;

    bool read_length(std::size_t& length);
    std::size_t until_end() const;

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t limit_ = no_limit;
    int depth_ = 0;
    int recursion_limit_;
    std::optional<DecodeError> error_;
};

}  // namespace qrt_common
