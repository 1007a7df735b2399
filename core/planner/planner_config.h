#pragma once
// The planner's settings records live in the public header: hosts build them.

#include "bxcore/planner_settings.h"
