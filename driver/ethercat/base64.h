#pragma once
// Strict Base64 (standard alphabet, '=' padding, one unbroken run) as the
// description files carry it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace bxtarvik {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded bytes; throws Base64Error when the text is not valid Base64.
// The bits left over in a padded last group are not checked.
std::string decodeBase64(std::string_view text);

}  // namespace bxtarvik
