/*
 * Scans the name and value pairs of /proc/self/io until it meets the rchar field.
 */
#include "support/bytes_read.h"

#include <fstream>
#include <string>

namespace bxtest {

uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (in >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

}  // namespace bxtest
