// The fuzz targets linked into one program (fuzz_corpus): each entry point
// under its target's name, the list ended by a null name.
#pragma once

#include <cstddef>
#include <cstdint>

struct BxFuzzTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

extern const BxFuzzTarget kBxFuzzTargets[];
