#pragma once
// One road for every message of scripts and background services: printed as
// "[source] text" (warnings on standard error, the rest on standard output)
// and handed to the host's trace handler, if one is set.

#include <string>

#include "bxcore/scripting_api.h"

// Null source or text: nothing.
void bx_trace(const char* source, const char* text, bool warning);
// The handler's half of bx_trace, for a line printed elsewhere.
void bx_trace_to_handler(const char* source, const char* text, bool warning);
void plc_trace(const std::string& text, bool warning);
void macro_trace(const std::string& text, bool warning);

// Asks the host's message-box handler; true (OK) when none is set.
bool bx_ask_msgbox(const std::string& text);

// Makes the handler slots; an object that reports from its destructor calls
// it first so the slots outlive it.
void bx_trace_init();

// The last M-code script error of the calling thread (see
// bxAPI_last_macro_error); set by the script engine.
void bx_set_last_macro_error(const std::string& text);
