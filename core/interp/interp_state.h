#pragma once
// The interpreter's modal state: everything one block sets that later blocks
// rely on. Lengths are millimetres and angles degrees whatever the program
// units; F, S and the CSS surface speed are kept as programmed. The record is
// a value: the resume run saves and restores it whole.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bxcore/types.h"
#include "interp/expression.h"
#include "interp/named_params.h"

constexpr int kBxWorkOffsetCount = 9;       // G54 .. G59.3
constexpr int kBxExtWorkOffsetCount = 249;  // G54.1 P1..P248; index 0 unused

// Modal motion values of BxInterpState::motion_mode.
enum BxMotionMode : int32_t {
  kBxMotionNone = 0,         // G80
  kBxMotionRapid = 1,        // G0
  kBxMotionFeed = 2,         // G1
  kBxMotionCw = 3,           // G2
  kBxMotionCcw = 4,          // G3
  kBxMotionProbeToward = 5,  // G38.2
  kBxMotionProbeAway = 6,    // G38.4
  kBxMotionCanned = 7,       // 7..10, code in canned_code
  kBxMotionThread = 11,      // G32/G33
};

struct BxInterpState {
  int32_t motion_mode = kBxMotionRapid;
  int32_t plane = 0;              // 0 G17, 1 G18, 2 G19
  int32_t distance_mode = 0;      // 0 G90, 1 G91
  int32_t arc_distance_mode = 0;  // 1 G90.1, 0 G91.1
  int32_t feed_mode = 0;          // 0 G94, 1 G93, 2 G95
  int32_t retract_mode = 0;       // 0 G98, 1 G99
  int32_t path_mode = 2;          // 0 G61, 1 G61.1, 2 G64
  double path_tolerance = -1.0;   // mm; -1 none given
  double feed_rate = 0.0;         // as programmed
  double spindle_speed = 0.0;     // rpm as programmed
  int32_t units = Millimetres;    // BxUnits
  int32_t active_wcs = 0;         // 0..8 = G54..G59.3
  BxPose machine_pos;
  BxPose work_pos;
  std::array<BxPose, kBxWorkOffsetCount> wcs_offsets{};
  BxPose g92_offset;  // X, Y, Z only
  bool g92_active = false;
  // G52: a shift of its own on top of the work offset in use (X, Y, Z);
  // each G52 replaces the axes it names, G52 with zeros cancels it.
  BxPose g52_offset;
  BxPose tlo_offset;
  int32_t tlo_mode = 0;  // 0 none, 1 table, 2 dynamic (G43.1)
  bool tcp_active = false;
  bool tcp_ijk = false;
  int32_t cutter_comp = 0;  // 0 G40, 1 G41, 2 G42
  int32_t cutter_comp_d = 0;
  double cutter_comp_radius = 0.0;
  bool cutter_comp_dynamic = false;
  int32_t miter_corners = 0;
  int32_t spindle_dir = 2;  // 0 M3, 1 M4, 2 M5
  int32_t css_active = 0;
  double css_surface_speed = 0.0;
  double css_max_rpm = 0.0;
  bool flood = false;
  bool mist = false;
  int32_t selected_tool = 0;
  int32_t tool_pocket = 0;
  int32_t current_tool = 0;
  int32_t canned_code = 81;
  int32_t canned_subcode = 0;
  double canned_r = 0.0, canned_z = 0.0, canned_q = 0.0, canned_p = 0.0;
  // Distance mode (0 G90, 1 G91) the stored R and Z were given in, -1 before
  // any was: a level word means something else in the other mode.
  int32_t canned_r_mode = -1, canned_z_mode = -1;
  int32_t canned_l = 1;
  // Machine Z of the R plane and the hole bottom of the last cycle block, kept
  // while the cycle stays modal: an incremental block without R or Z keeps
  // them rather than measuring again from where the last hole left the tool.
  bool canned_levels_kept = false;
  double canned_r_level = 0.0, canned_bottom_level = 0.0;
  // Machine Z at the first block of the series: its incremental R and G98
  // return are measured from here.
  double canned_initial_level = 0.0;
  bool scaling_active = false;
  BxPose scaling_centre;
  double scale_x = 1.0, scale_y = 1.0, scale_z = 1.0;
  bool rotation_active = false;
  BxPose rotation_centre;
  double rotation_angle = 0.0;
  int32_t ext_wcs = 0;  // G54.1 P, 0 none
  std::vector<BxPose> ext_wcs_offsets = std::vector<BxPose>(kBxExtWorkOffsetCount);
  bool polar_active = false;
  BxPose polar_origin;
  bool tilted_active = false;
  BxPose tilted_origin;
  std::array<double, 9> tilted_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool feed_override_enabled = true;
  bool speed_override_enabled = true;
  bool m29_active = false;
  double thread_lead = 0.0;
  bool thread_is_g32 = false;
  bool diameter_mode = false;
  int32_t g76_finish_passes = 1;
  double g76_chamfer_factor = 0.0;
  double g76_tool_angle = 60.0;
  double g76_min_cut = 0.0;
  double g76_finish_allowance = 0.0;
  std::vector<double> params = std::vector<double>(kBxParamCount, 0.0);
  BxNamedParams named_params;
};
