#pragma once
// Shared body of the two scheme targets: invalid Base64 throws Base64Error and
// nothing else; the plain text is never longer than the scrambled one.
#include <cstdlib>
#include <string>

#include "ethercat/base64.h"

template <typename Unscramble>
void fuzzScheme(const std::string& text, Unscramble unscramble) {
  try {
    if (unscramble(text).size() > text.size()) std::abort();
  } catch (const bxtarvik::Base64Error&) {
  }
}
