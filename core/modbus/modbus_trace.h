#pragma once
// Where the Modbus client's operator messages go. The manager holds one trace
// function and hands it to every device; without one, lines are printed as
// "[modbus] text" (warnings on standard error, the rest on standard output).

#include <functional>
#include <string>

using ModbusTrace = std::function<void(const char* source, const std::string& text, bool warning)>;

// The printing used when no trace function is installed.
void modbus_print_trace(const char* source, const std::string& text, bool warning);
