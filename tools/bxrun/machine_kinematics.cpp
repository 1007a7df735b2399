/*
 * Reads the five-axis kinematics of a machine file once and hands the same result to both the
 * planner and the interpreter, so the two work from one geometry. What the loader says on the way
 * is collected as notices beside it. The description is built later from that stored result alone,
 * without reading the file again.
 */
#include "machine_kinematics.h"

#include <charconv>

namespace {

std::string number(double v) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same double, 24 characters at most,
  // and no terminating zero, hence the end pointer below.
  const auto written = std::to_chars(text, text + sizeof text, v == 0.0 ? 0.0 : v);  // no "-0"
  return std::string(text, written.ptr);
}

std::string triple(const double (&v)[3]) {
  return "(" + number(v[0]) + ", " + number(v[1]) + ", " + number(v[2]) + ")";
}

std::string rotary(char letter, const double (&direction)[3]) {
  return std::string(1, letter) + " about " + triple(direction);
}

}  // namespace

MachineKinematics load_machine_kinematics(const std::string& config, BxTP* tp, BxInterp* interp,
                                          bool tcp_in_tp) {
  MachineKinematics machine;
  machine.tcp_in_tp = tcp_in_tp;
  // Has to come before the two calls below, which pass on what it fills in.
  bxAPI_kin_load_json(config, &machine.kinematics,
                      [&](const std::string& text) { machine.notices.push_back(text); });
  bx_tp_set_kinematics(tp, &machine.kinematics);
  bx_interp_set_kinematics(interp, &machine.kinematics);
  return machine;
}

std::string describe_kinematics(const MachineKinematics& machine) {
  const BxKinematics& k = machine.kinematics;
  const std::string r1 = rotary(k.rot1_axis, k.rot1_dir);
  const std::string r2 = rotary(k.rot2_axis, k.rot2_dir);
  std::string text;
  switch (k.type) {
    case kBxKinHeadHead:
      text = "head-head, " + r1 + " then " + r2 + ", pivot offsets " + triple(k.pivot1_offset) + " and " +
             triple(k.pivot2_offset);
      break;
    case kBxKinTableTable:
      text = "table-table, " + r1 + " then " + r2 + ", table pivot " + triple(k.table_pivot);
      break;
    case kBxKinHeadTable: {
      // Any value other than 2 puts the first rotary in the head and the second in the table.
      const bool second_in_head = k.head_rotary == 2;
      text = "head-table, head " + (second_in_head ? r2 : r1) + ", table " + (second_in_head ? r1 : r2) +
             ", head pivot " + triple(k.pivot1_offset) + ", table pivot " + triple(k.table_pivot);
      break;
    }
    default:
      // Returns at once, since who runs tool-centre-point control means nothing without rotaries.
      return "none (trivial: each axis is a joint)";
  }
  return text + "; tool-centre point by the " + (machine.tcp_in_tp ? "planner" : "interpreter");
}
