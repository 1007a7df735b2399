// The host's reads of the executed-segment history, by index from the oldest.

#include "planner/planner.h"

BxPose BxTP::history_start_pose(int i) const {
  BxTPHistoryEntry e;
  return history_.entry(i, &e) ? e.start : BxPose();
}

BxPose BxTP::history_end_pose(int i) const {
  BxTPHistoryEntry e;
  return history_.entry(i, &e) ? e.end : BxPose();
}

double BxTP::history_feed(int i) const {
  BxTPHistoryEntry e;
  return history_.entry(i, &e) ? e.feed : 0.0;
}

int32_t BxTP::history_kind(int i) const {
  BxTPHistoryEntry e;
  return history_.entry(i, &e) ? e.history_kind() : -1;
}
