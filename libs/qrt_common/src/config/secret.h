// Stored secrets: "00" followed by the base64 of an AES-256-CBC ciphertext
// made with a key derived from the machine UUID (MACHINE_KEY).
#pragma once

#include <string>
#include <string_view>

namespace qrt_common {

// The plain text of a stored secret, deciphered with the current MACHINE_KEY
// (its first 32 bytes, zero-padded when shorter). Never fails to the caller:
// any failure is logged and gives the empty text, which a stored empty secret
// gives too.
std::string decrypt_secret(std::string_view stored);

}  // namespace qrt_common
