/*
 * Passes Modbus messages unchanged to the core's common bx_trace function.
 */
#include "modbus/modbus_trace.h"

#include "scripting/script_trace.h"

void modbus_default_trace(const char* source, const std::string& text, bool warning) {
  bx_trace(source, text.c_str(), warning);
}
