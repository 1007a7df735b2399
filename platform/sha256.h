#pragma once
// SHA-256 (FIPS 180-4), from the system's libcrypto. A save in place names
// the old and the new content by their digests on the file it rewrites
// (platform/save_rollback.h): bytes with another digest are never taken for
// either.

#include <string>
#include <string_view>

namespace bx::platform {

// The digest of bytes as 64 lowercase hexadecimal digits. Throws
// std::runtime_error where libcrypto cannot give one (out of memory).
std::string sha256_hex(std::string_view bytes);

// bytes as lowercase hexadecimal digits, two to a byte.
std::string to_hex(std::string_view bytes);

// Whether text is digits lowercase hexadecimal digits.
bool is_hex(std::string_view text, size_t digits);

}  // namespace bx::platform
