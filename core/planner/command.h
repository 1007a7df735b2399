#pragma once
// A queued planner command: what one motion-bearing sink call becomes, with a
// copy of the modal state it needs, so a state set before a move travels with
// that move.

#include <cstdint>
#include <functional>
#include <future>
#include <variant>

#include "bxcore/cycle_records.h"
#include "bxcore/types.h"

// Modal state every command except the fence carries.
struct BxTPStamp {
  int32_t line = 1;
  BxPose work_offset;
  double spindle_rpm = 0.0;
  int32_t spindle_dir = 2;  // 0 forward, 1 reverse, 2 stopped
  int32_t coolant_word = 0;
  double css_speed = 0.0;
  double css_max_rpm = 0.0;
};

// Path state that lines and arcs carry besides the stamp.
struct BxTPPathStamp {
  bool exact_stop = false;
  double tolerance = -1.0;
  uint32_t synced_mask = 0;
  uint32_t synced_values = 0;
  double inverse_time = 0.0;
  bool tcp_on = false;
  BxVec3 tool_vector{};
};

struct BxTPLineCommand {
  BxPose target;
  double feed = 0.0;  // units per minute
  bool rapid = false;
  BxTPStamp stamp;
  BxTPPathStamp path;
};

struct BxTPArcCommand {
  BxPose end;
  BxVec3 centre{};  // offset from the start point
  bool ccw = false;
  int32_t plane = 0;
  double feed = 0.0;
  BxTPStamp stamp;
  BxTPPathStamp path;
};

struct BxTPDwellCommand {
  double seconds = 0.0;
  BxTPStamp stamp;
};

// Completes once all motion queued before it ran and the driver acknowledged
// every latched flag; the action (may be empty) runs at that moment.
struct BxTPFenceCommand {
  std::function<void()> action;
  std::promise<void> promise;
};

struct BxTPProbeCommand {
  BxPose target;
  double feed = 0.0;
  bool toward = true;
  int32_t probe_index = 0;
  BxTPStamp stamp;
};

struct BxTPRigidTapCommand {
  BxRigidTapRequest request;  // size forced to 216
  BxTPStamp stamp;
};

// The thread request itself waits in the hand-off slot.
struct BxTPThreadCommand {
  BxTPStamp stamp;
};

enum BxTPCommandKind : int {
  kCmdEmpty = -1,
  kCmdLine = 0,
  kCmdArc = 1,
  kCmdDwell = 2,
  kCmdFence = 3,
  kCmdProbe = 4,
  kCmdRigidTap = 5,
  kCmdThread = 6,
};

struct BxTPCommand {
  std::variant<std::monostate, BxTPLineCommand, BxTPArcCommand, BxTPDwellCommand, BxTPFenceCommand,
               BxTPProbeCommand, BxTPRigidTapCommand, BxTPThreadCommand>
      body;

  int kind() const { return static_cast<int>(body.index()) - 1; }
  // How long the move runs at its feed (a dwell: its time); only a measure of
  // how much motion the queue holds.
  double seconds = 0.0;
};
