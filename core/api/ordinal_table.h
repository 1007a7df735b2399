#pragma once
// The one table of the entry points exported by number.

#include <span>

namespace bx {

struct OrdinalEntry {
  int number;
  const char* name;  // the exported name; for C++ entry points the demangled name without arguments
  void* address;
};

// Sorted by number, numbers unique.
std::span<const OrdinalEntry> ordinal_table();

}  // namespace bx
