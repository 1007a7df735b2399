#pragma once
// Umbrella header of the bxcore interface.

#include "bxcore/export.h"
#include "bxcore/types.h"
#include "bxcore/cycle_records.h"
#include "bxcore/sink.h"
#include "bxcore/interp_config.h"
#include "bxcore/kinematics.h"
#include "bxcore/config.h"
#include "bxcore/settings_loaders.h"
#include "bxcore/aux_motor.h"
#include "bxcore/plasma_api.h"
#include "bxcore/motor_output.h"
#include "bxcore/planner_api.h"
#include "bxcore/modbus_api.h"
#include "bxcore/scripting_api.h"
#include "bxcore/ordinals.h"
