#include "config/secret.h"

#include "common_error.h"
#include "config/config_file.h"
#include "log_target.h"
#include "openssl_ptr.h"
#include "unicode_text.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace qrt_common {

namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t block_bytes = 16;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    bool valid = text.size() % 4 == 0 && text.size() <= static_cast<std::size_t>(INT_MAX) &&
                 std::all_of(text.begin(), text.end() - static_cast<long>(padding), is_base64_char);
    if (!valid) return CommonError::certificate("invalid base64 text");
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return CommonError::certificate_from_openssl();
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

Result<std::string> decipher(const std::vector<std::uint8_t>& ciphertext, const std::string& machine_key) {
    std::array<unsigned char, key_bytes> key{};
    std::copy_n(machine_key.begin(), std::min(machine_key.size(), key_bytes), key.begin());
    // The stored form has no vector of its own: it was made with all zeros.
    const std::array<unsigned char, block_bytes> iv{};

    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || ciphertext.size() > static_cast<std::size_t>(INT_MAX - block_bytes)) {
        return CommonError::certificate_from_openssl();
    }
    std::string plain(ciphertext.size() + block_bytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int fed = 0, finished = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx.get(), key_bytes) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &fed, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + fed, &finished) == 1;
    std::fill(key.begin(), key.end(), 0);
    if (!ok) {
        std::fill(plain.begin(), plain.end(), '\0');
        if (ERR_peek_error() == 0) return CommonError::certificate("decryption failed");
        return CommonError::certificate_from_openssl();
    }
    plain.resize(static_cast<std::size_t>(fed + finished));
    return plain;
}

}  // namespace

std::string decrypt_secret(std::string_view stored) {
    std::string machine_key = MACHINE_KEY().get();
    if (stored.empty()) return {};
    auto log = logger("qrt_common::config");
    ERR_clear_error();

    auto fail = [&](const CommonError& e) {
        log->error("decrypt error: {}", e.to_string());
        return std::string();
    };
    if (stored.size() <= 2 || !stored.starts_with("00")) return fail(CommonError::common("Invalid version"));

    auto ciphertext = base64_decode(trim_white_space(stored.substr(2)));
    if (!ciphertext) return fail(ciphertext.error());
    auto plain = decipher(*ciphertext, machine_key);
    if (!plain) return fail(plain.error());
    if (auto bad = invalid_utf8_offset(*plain)) {
        log->error("decrypt UTF8 error: invalid utf-8 sequence at byte {}", *bad);
        return {};
    }
    return std::move(*plain);
}

}  // namespace qrt_common
