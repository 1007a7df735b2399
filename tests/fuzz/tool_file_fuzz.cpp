// A tool-table file read into an interpreter's table, then the table read
// out as a host reads it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_scratch.h"
#include "interp/interp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BxInterp interp(BxInterpConfig(), nullptr);
  const std::string path = bxfuzz::scratch().write("tools.tbl", bxfuzz::bytes_of(data, size));
  interp.load_tool_file(path);
  double sum = 0.0;
  interp.tool_each([&](int pocket, const BxTool& tool) {
    sum += static_cast<double>(pocket) + tool.number + tool.diameter + tool.offset.x + tool.offset.z;
    return true;
  });
  for (int pocket : {-1, 0, 1, 1000, 1001}) {
    if (auto t = interp.get_tool(pocket); t.ok()) sum += t.value().diameter;
  }
  if (interp.tool_count() < 0 || interp.tool_count() > 1000) bxfuzz::fail("tool count out of range");
  return 0;
}
