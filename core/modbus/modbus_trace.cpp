#include "modbus/modbus_trace.h"

#include <cstdio>

void modbus_print_trace(const char* source, const std::string& text, bool warning) {
  std::fprintf(warning ? stderr : stdout, "[%s] %s\n", source != nullptr ? source : "", text.c_str());
}
