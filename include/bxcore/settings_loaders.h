#pragma once
// Loaders that set a machine up from its configuration file. Each reads the
// file on disk (not unsaved edits of the configuration store), takes what the
// file gives and keeps the caller's value for what it lacks. Lengths of an
// inch file ("metric_units": false) are converted to millimetres; rotary axes
// A, B, C and their motors keep degrees. A value that cannot be right (not
// finite, negative where only a magnitude makes sense) is refused with one
// line on standard error and leaves its field as it was. False: no document
// (the line says why) or a refusal named with the loader; nothing was added.
// None of them throws.

#include <functional>
#include <string>

#include "bxcore/export.h"
#include "bxcore/interp_config.h"
#include "bxcore/kinematics.h"

struct BxTPConfig;
class BxTP;

// Interpreter settings: units, dialect, rigid-tap mode, lathe flags, corner
// style, wrapped rotaries and tcp_in_tp (true unless the file says false).
BX_API bool bxAPI_interp_config_load_json(const std::string& path, BxInterpConfig* config);
// Clears the soft limits of all nine axes, then sets those of "axes".
BX_API bool bxAPI_interp_load_soft_limits_json(const std::string& path, BxInterp* interp);
// Planner settings from "tp" and spindle.max_rpm/min_rpm; false without "tp".
BX_API bool bxAPI_tp_config_load_json(const std::string& path, BxTPConfig* config);
// Per-axis scaling and limits from "axes".
BX_API bool bxAPI_tp_load_axis_config_json(const std::string& path, BxTP* tp);
// Replaces the planner's motor map with the file's ("motors" list, or the
// master/slave motors of "axes" from layout version 2).
BX_API bool bxAPI_tp_load_motor_map_json(const std::string& path, BxTP* tp);
// Replaces the planner's aux motors with "aux_motors"; false when the planner
// is not idle and disarmed.
BX_API bool bxAPI_tp_load_aux_motors_json(const std::string& path, BxTP* tp);
// Replaces the catalogue's binding rows with "io" (not resolved here).
BX_API bool bxAPI_tp_load_io_bindings_json(const std::string& path, BxTP* tp);

// Ordinal 47: the "kinematics" section over the caller's record. False, with
// the record reset to the default kinematics, when a five-axis layout has bad
// geometry; false with the record untouched without the section.
// What it says of the section goes to standard error, one line each.
BX_API bool bx_kin_load_json(const std::string& path, BxKinematics* out);

// One sentence on the "kinematics" section: a member passed over for its kind
// or because no one reads it (naming what the field keeps), a value refused,
// a layout refused.
using BxKinematicsNotice = std::function<void(const std::string& text)>;
// As bx_kin_load_json, reading the same, with what it says handed to notice
// instead of standard error, so that a host can show it.
BX_API bool bxAPI_kin_load_json(const std::string& path, BxKinematics* out, const BxKinematicsNotice& notice);
