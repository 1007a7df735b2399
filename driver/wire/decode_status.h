#pragma once
// What a decoder returns: success, or the reason the bytes were not a
// message of its kind (a static text).

namespace bxtarvik {

struct DecodeStatus {
  const char* reason = nullptr;

  static DecodeStatus ok() { return {}; }
  static DecodeStatus fail(const char* why) { return DecodeStatus{why}; }
  explicit operator bool() const { return reason == nullptr; }
};

}  // namespace bxtarvik
