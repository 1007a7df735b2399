#pragma once
// Five-axis machine description and the transforms between joint positions
// and tool-tip positions. The record crosses the library boundary by pointer
// (the planner and the interpreter each keep a copy), so it stays a plain
// record of fixed layout.

#include <cstdint>

#include "bxcore/export.h"
#include "bxcore/types.h"

// Machine layouts of BxKinematics::type.
enum BxKinematicsType : int32_t {
  kBxKinNone = 0,
  kBxKinHeadHead = 1,    // both rotaries in the spindle head
  kBxKinTableTable = 2,  // both rotaries in the table
  kBxKinHeadTable = 3,   // one in the head, one in the table
};

// Angles in degrees, lengths in the machine's length unit. A rotation turns
// about its unit direction by the right-hand rule.
struct BxKinematics {
  int32_t type = kBxKinNone;
  char rot1_axis = 'B';
  double rot1_dir[3] = {0.0, 1.0, 0.0};
  char rot2_axis = 'C';
  double rot2_dir[3] = {0.0, 0.0, 1.0};
  double pivot1_offset[3] = {0.0, 0.0, 0.0};  // head-head: after rotation 1; head-table: head pivot
  double pivot2_offset[3] = {0.0, 0.0, 0.0};  // head-head: after rotation 2
  double table_pivot[3] = {0.0, 0.0, 0.0};    // point the table rotaries turn about
  int32_t head_rotary = 1;                    // head-table: 2 when rot2 sits in the head
};

extern "C" {

// Joint pose to tool-tip pose. The tool vector runs from the controlled point
// of the spindle to the tool tip in the head's home orientation. Writes the
// whole of *out and returns out; out may be the input pose.
BX_API BxPose* bx_kin_forward(BxPose* out, const BxPose* joints, const double tool_vector[3],
                              const BxKinematics* kin);

// Tool-tip pose to joint pose; the exact inverse of bx_kin_forward for the
// same rotary angles (taken from the tip pose).
BX_API BxPose* bx_kin_inverse(BxPose* out, const BxPose* tip, const double tool_vector[3],
                              const BxKinematics* kin);

// Rotary angles that point the tool along dir (from spindle to tip, in work
// coordinates). Of the two solutions, the one whose tilting angle is nearer
// the previous one; an angle that the direction leaves free keeps its
// previous value. False, with nothing written, when no kinematics is set,
// dir has no length or no pair of angles points the tool that way. sin_tilt
// (may be null) receives |sin| of the angle between dir and straight down.
BX_API bool bx_kin_angles_from_direction(const double dir[3], const BxKinematics* kin, double previous1,
                                         double previous2, double* angle1, double* angle2, double* sin_tilt);

// As bx_kin_inverse; the tool vector may share storage with *out.
BX_API BxPose* bx_kin_inverse_copy(BxPose* out, const BxPose* tip, const double tool_vector[3],
                                   const BxKinematics* kin);

}  // extern "C"
