#pragma once
// Pieces the machine-file loaders share with each other and with the preview.

#include <string>

#include "config/json_value.h"
#include "planner/planner_config.h"

// The first Object of the root "motors" list whose "motor_idx" truncates to
// motor; null when there is none.
const JsonValue* find_motor_entry(const JsonValue& document, int motor);

// Scaling, direction and limits of a motor-map entry from a "motors"
// element. Only values the element gives are converted, and only for a
// linear axis of an inch file (convert_inch).
void read_motor_scaling(const JsonValue& element, BxMotorMap& entry, bool convert_inch,
                        std::string_view section);

// Prints the refusal line and gives true when the document's layout version
// is newer than this build reads; what names the loader ("motor map").
bool bx_config_refuse_newer_layout(const JsonValue& document, const char* what);

// "preview_tool_length" of the "kinematics" section; 0 without it.
double load_preview_tool_length(const std::string& path);
