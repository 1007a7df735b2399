#pragma once
// Where the Modbus client's operator messages go. The manager holds one trace
// function and hands it to every device; without one, lines take the core's
// common trace road (printed as "[modbus] text" and passed to the host's
// trace handler).

#include <functional>
#include <string>

using ModbusTrace = std::function<void(const char* source, const std::string& text, bool warning)>;

// The core's trace function, used when no trace function is installed.
void modbus_default_trace(const char* source, const std::string& text, bool warning);
