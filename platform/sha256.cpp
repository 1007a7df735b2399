/*
 * Hashes bytes through libcrypto and writes bytes as lowercase hexadecimal text; the digest goes
 * through the same encoder that callers can use directly. The check for such text accepts just the
 * alphabet the encoder writes, so uppercase digits fail it.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace bx::platform {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fails only where the library cannot allocate: no digest to give then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would shift to a negative index. As unsigned, 0xAF
    // gives 10 and 15, "af".
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

bool is_hex(std::string_view text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace bx::platform
