// What every fuzz target shares: a check that stops the run so that libFuzzer
// keeps the input, and silent logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kalvero_fuzz {

// Prints what failed and aborts: the fuzzer reports the input as a crash.
[[noreturn]] void fail(std::string_view what);

inline void check(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

// Routes every library log target to a logger that drops everything, so that
// a run measures parsing and not formatting of log lines.
void silence_logs();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kalvero_fuzz
