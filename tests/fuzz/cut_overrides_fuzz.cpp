// A machine-overrides file: the reader, then the writer behind it. What the
// reader takes, the writer writes, and that text reads back. The writer turns
// tabs and line breaks inside texts into blanks, so a material may change
// (and two entries merge) on the first write; from the second write on, the
// text must stay the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_scratch.h"
#include "plasma/cut_overrides.h"

namespace {

BxCutOverrideMap read_back(const std::string& text) {
  BxCutOverrideMap map;
  std::string error;
  if (!bx::plasma::load_cut_overrides(map, text, &error)) bxfuzz::fail("written overrides do not read back");
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BxCutOverrideMap overrides;
  std::string error;
  if (!bx::plasma::load_cut_overrides(overrides, std::string(bxfuzz::bytes_of(data, size)), &error)) return 0;
  const BxCutOverrideMap first = read_back(bx::plasma::save_cut_overrides(overrides));
  if (first.size() > overrides.size()) bxfuzz::fail("written overrides read back as more entries");
  const std::string text = bx::plasma::save_cut_overrides(first);
  const BxCutOverrideMap second = read_back(text);
  if (second.size() != first.size()) bxfuzz::fail("rewritten overrides read back as another number of entries");
  if (bx::plasma::save_cut_overrides(second) != text) bxfuzz::fail("rewritten overrides write other text");
  return 0;
}
