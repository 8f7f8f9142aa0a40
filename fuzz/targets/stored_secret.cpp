// The stored-secret decoder ("00" + base64 of AES-256-CBC), which reads
// passwords out of configuration files.
//
// Input: byte 0 picks the case (bit 0); the rest is either a stored text or a
// plain text to store. Checks: any stored text gives valid UTF-8 or the empty
// text, never anything else; a plain UTF-8 text stored the way the format
// says (key from MACHINE_KEY, zero vector) reads back as itself, and one that
// is not UTF-8 reads as the empty text.
#include "support/fuzz_support.h"

#include "config/config_file.h"
#include "config/secret.h"
#include "unicode_text.h"

#include <openssl/evp.h>

#include <array>

using kalvero_fuzz::check;
using namespace qrt_common;

namespace {

constexpr std::string_view machine_key = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";

std::string store(std::string_view plain) {
    std::array<unsigned char, 32> key{};
    std::copy_n(machine_key.begin(), std::min<std::size_t>(machine_key.size(), 32), key.begin());
    const std::array<unsigned char, 16> iv{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> cipher(plain.size() + 16);
    int n = 0, m = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, cipher.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m) == 1,
          "encryption failed");
    EVP_CIPHER_CTX_free(ctx);
    std::string b64(4 * ((static_cast<std::size_t>(n + m) + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), cipher.data(), n + m);
    b64.resize(static_cast<std::size_t>(len));
    return "00" + b64;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    MACHINE_KEY().set(std::string(machine_key));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text = kalvero_fuzz::as_text(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        const std::string plain = decrypt_secret(text);
        check(is_valid_utf8(plain), "decrypted secret is not UTF-8");
        return 0;
    }
    const std::string plain = decrypt_secret(store(text));
    if (is_valid_utf8(text)) {
        check(plain == text, "stored secret does not read back");
    } else {
        check(plain.empty(), "a secret that is not UTF-8 was handed out");
    }
    return 0;
}
