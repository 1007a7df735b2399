#pragma once
// The motion sink: every machine action the interpreter produces goes through
// these operations, in program order, on one thread at a time. The planner and
// the preview sinks implement it. The order of the virtual operations is part
// of the interface between the libraries: never reorder, insert or remove one.

#include "bxcore/cycle_records.h"
#include "bxcore/export.h"
#include "bxcore/types.h"

// Spindle direction codes.
enum BxSpindleDirection : int { kBxSpindleForward = 0, kBxSpindleReverse = 1, kBxSpindleStopped = 2 };
// Arc planes.
enum BxPlane : int { kBxPlaneXY = 0, kBxPlaneZX = 1, kBxPlaneYZ = 2 };
// Feed modes.
enum BxFeedMode : int { kBxFeedPerMinute = 0, kBxFeedInverseTime = 1, kBxFeedPerRev = 2 };

class BX_API BxSink {
 public:
  virtual ~BxSink();  // slot 0

  // 1. Straight move; feed in units per minute, ignored when rapid.
  virtual void straight_move(const BxPose& target, double feed, bool rapid) = 0;
  // 2. Circular or helical move; centre is an offset from the start point.
  virtual void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane,
                        double feed) = 0;
  virtual void dwell(double seconds);                                       // 3
  virtual void set_spindle(int spindle, double rpm, int direction);        // 4
  virtual void set_css(double surface_speed, double max_rpm);              // 5
  virtual void set_coolant(bool flood, bool mist);                         // 6
  virtual void select_tool(int tool);                                      // 7
  virtual void change_tool();                                              // 8
  virtual void program_stop(int kind);                                     // 9: 0 stop, 1 optional
  virtual void offsets_changed(const BxPose& machine, const BxPose& program);  // 10
  virtual void probe_move(const BxPose& target, double feed, bool toward, int probe);  // 11
  virtual void set_output(int output, bool on);                            // 12
  virtual void set_output_synced(int output, bool on);                     // 13
  // 14. Waits until input reads state; timeout in seconds, <= 0 without limit.
  virtual bool bxAPI_wait_input(int input, int state, double timeout);
  virtual void spindle_orient(int spindle, double angle);                  // 15
  virtual void set_line_number(int line);                                  // 16
  virtual void set_path_mode(bool exact_stop, double tolerance);           // 17
  virtual void set_work_offset(const BxPose& offset);                      // 18
  virtual void set_feed_mode(int mode, double value);                      // 19
  virtual void set_tcp(bool on, const double tool_vector[3]);              // 20
  virtual void process_params(const char* kind, const char* key, const char* value);  // 21
  virtual void program_start();                                            // 22
  virtual void rigid_tap(const BxRigidTapRequest& request);                // 23
  virtual void thread_cycle(const BxThreadRequest& request);               // 24
};
