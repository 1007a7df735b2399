#pragma once
// What every exported function does at the library's edge: no exception gets
// out (it becomes the function's neutral result), texts handed to a caller are
// the calling thread's own copies, and caller buffers receive a truncated,
// zero-terminated copy.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace bx::api {

// Runs f; a thrown exception becomes the fallback value.
template <typename R, typename F>
R guard(R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

template <typename F>
void guard_void(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Copies text into the caller's thread-local slot: the pointer stays valid for
// that thread until it calls the same function again, whatever other threads
// change meanwhile. "" when the copy cannot be made.
inline const char* thread_copy(std::string& slot, std::string_view text) noexcept {
  try {
    slot.assign(text);
    return slot.c_str();
  } catch (...) {
    return "";
  }
}

// At most len - 1 bytes and a zero into buf; nothing for a null buffer or a
// length of 0 or less. Returns the number of bytes copied.
inline int copy_to_buffer(std::string_view text, char* buf, int len) noexcept {
  if (buf == nullptr || len <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// A C text as a view; null counts as empty.
inline std::string_view text_or_empty(const char* text) noexcept {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// A full text length as an int result (saturated for absurd sizes).
inline int length_of(std::string_view text) noexcept {
  return static_cast<int>(std::min<size_t>(text.size(), 0x7fffffff));
}

}  // namespace bx::api
