// The reader of configuration text, with the writer behind it: whatever the
// reader takes, the writer writes, and what it writes reads back to a
// document that writes the same text again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/json_value.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto doc = json_parse_document(bxfuzz::bytes_of(data, size), &error);
  if (!doc) {
    if (error.empty()) bxfuzz::fail("a refused document without a reason");
    return 0;
  }
  std::string text;
  if (!json_write(*doc, text)) bxfuzz::fail("the writer refused a document the reader took");
  const auto back = json_parse_document(text, &error);
  if (!back) bxfuzz::fail("the reader refused what the writer wrote");
  std::string again;
  if (!json_write(*back, again) || again != text) bxfuzz::fail("a document read back writes other text");
  return 0;
}
