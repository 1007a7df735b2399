#pragma once
// Keys of a given depth for the tests of the readers' nesting limits.

#include <string>

namespace bxtest {

// a.a.a... of n members.
inline std::string dotted(int n) {
  std::string key = "a";
  for (int i = 1; i < n; ++i) key += ".a";
  return key;
}

}  // namespace bxtest
