// The signal names the system itself knows, offered to hosts for binding. The
// core never looks a signal up by its id: bindings and callers use the display
// name, and any other name can be bound as well.

#include <string>

#include "io/io_catalogue.h"

// Builds one fixed table of signal rows, each with an id, a display name and a kind, and serves it
// by reference or row by row. The first call to bx_canonical_signals fills the table through the
// helpers here; later calls return the same object, and nothing changes it afterwards, so readers
// need no lock. Rows are addressed by position, so the order of the calls in
// build_canonical_signals decides which index a host sees for each signal.
void add_canonical_signal(std::vector<BxCanonicalSignal>& table, std::string id, std::string name,
                          int32_t kind) {
  table.push_back(BxCanonicalSignal{std::move(id), std::move(name), kind});
}

namespace {

// Both bounds are included, and first greater than last adds nothing. The number goes between head
// and tail in both texts: "ISIG_MOTOR", "_HOME", "Motor ", " Home" with n = 3 gives
// "ISIG_MOTOR3_HOME" and "Motor 3 Home".
void add_numbered(std::vector<BxCanonicalSignal>& t, const std::string& id_head, const std::string& id_tail,
                  const std::string& name_head, const std::string& name_tail, int first, int last,
                  int32_t kind) {
  for (int n = first; n <= last; ++n) {
    const std::string num = std::to_string(n);  // decimal digits, no locale involved
    add_canonical_signal(t, id_head + num + id_tail, name_head + num + name_tail, kind);
  }
}

// Nine letters with five rows each make 45 rows, grouped by letter: X takes indices 9 to 13, Y
// starts at 14.
void add_axis_inputs(std::vector<BxCanonicalSignal>& t) {
  for (const char* l : {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"}) {
    // A std::string is needed because + cannot join two plain character pointers.
    const std::string L(l);
    add_canonical_signal(t, "ISIG_HOME_" + L, L + " Home", 0);
    add_canonical_signal(t, "ISIG_LIMIT_" + L + "_POS", "Limit " + L + " +", 0);
    add_canonical_signal(t, "ISIG_LIMIT_" + L + "_NEG", "Limit " + L + " -", 0);
    add_canonical_signal(t, "ISIG_JOG_" + L + "_POS", "Jog " + L + " +", 0);
    add_canonical_signal(t, "ISIG_JOG_" + L + "_NEG", "Jog " + L + " -", 0);
  }
}

}  // namespace

std::vector<BxCanonicalSignal> build_canonical_signals() {
  std::vector<BxCanonicalSignal> t;
  // 174 is the exact row total, 158 before the analog rows plus 16 of them. It is only a capacity:
  // a wrong figure costs memory or a reallocation, not correctness.
  t.reserve(174);
  add_canonical_signal(t, "ISIG_ESTOP", "E-Stop", 0);
  add_canonical_signal(t, "ISIG_PROBE", "Probe", 0);
  add_numbered(t, "ISIG_PROBE", "", "Probe ", "", 1, 3, 0);
  add_canonical_signal(t, "ISIG_INDEX", "Index", 0);
  add_canonical_signal(t, "ISIG_LIMIT_OVERRIDE", "Limit Override", 0);
  add_canonical_signal(t, "ISIG_TIMING", "Timing", 0);
  add_canonical_signal(t, "ISIG_ENABLE_TOGGLE", "Enable Toggle", 0);
  add_axis_inputs(t);
  // Motor numbers start at 0, so 0 to 23 gives 24 rows; the enable outputs below cover only motors
  // 0 to 7.
  add_numbered(t, "ISIG_MOTOR", "_HOME", "Motor ", " Home", 0, 23, 0);
  add_canonical_signal(t, "ISIG_THC_ON", "THC On", 0);
  add_canonical_signal(t, "ISIG_THC_UP", "THC Up", 0);
  add_canonical_signal(t, "ISIG_THC_DOWN", "THC Down", 0);
  add_canonical_signal(t, "ISIG_LASER_READY", "Laser Ready", 0);
  add_canonical_signal(t, "ISIG_LASER_FLOW_OK", "Laser Flow OK", 0);
  add_canonical_signal(t, "ISIG_LASER_DOOR_CLOSED", "Laser Door Closed", 0);
  add_canonical_signal(t, "ISIG_TOOL_IN_SPINDLE", "Tool In Spindle", 0);
  add_canonical_signal(t, "ISIG_DRAWBAR_UNCLAMPED", "Drawbar Unclamped", 0);
  add_canonical_signal(t, "ISIG_DRAWBAR_CLAMPED", "Drawbar Clamped", 0);
  // Kind 1 starts here and goes with the OSIG_ ids; ISIG_ ids carry kind 0.
  add_canonical_signal(t, "OSIG_ENABLE", "Enable", 1);
  add_numbered(t, "OSIG_MOTOR", "_ENABLE", "Motor ", " Enable", 0, 7, 1);
  add_canonical_signal(t, "OSIG_CONTROLLER_ONLINE", "Controller Online", 1);
  add_canonical_signal(t, "OSIG_CONSUMABLES_DUE", "Consumables Due", 1);
  add_canonical_signal(t, "OSIG_COOLANT_FLOOD", "Coolant Flood", 1);
  add_canonical_signal(t, "OSIG_COOLANT_MIST", "Coolant Mist", 1);
  add_canonical_signal(t, "OSIG_SPINDLE_ON", "Spindle On", 1);
  add_canonical_signal(t, "OSIG_SPINDLE_FWD", "Spindle Fwd", 1);
  add_canonical_signal(t, "OSIG_SPINDLE_REV", "Spindle Rev", 1);
  add_canonical_signal(t, "OSIG_SPINDLE_SPEED", "Spindle Speed", 1);
  add_canonical_signal(t, "OSIG_LASER_ENABLE", "Laser Enable", 1);
  add_canonical_signal(t, "OSIG_DRAWBAR", "Drawbar", 1);
  add_canonical_signal(t, "OSIG_AIR_BLAST", "Air Blast", 1);
  add_canonical_signal(t, "OSIG_DUST_BOOT", "Dust Boot", 1);
  // Generic and analog numbers start at 1, unlike the motors.
  add_numbered(t, "ISIG_GP", "", "Generic Input ", "", 1, 25, 0);
  add_numbered(t, "OSIG_GP", "", "Generic Output ", "", 1, 25, 1);
  add_numbered(t, "ISIG_ANA", "", "Analog Input ", "", 1, 8, 0);
  add_numbered(t, "OSIG_ANA", "", "Analog Output ", "", 1, 8, 1);
  return t;
}

const std::vector<BxCanonicalSignal>& bx_canonical_signals() {
  // Never destroyed: callers may keep the texts' addresses until the process ends.
  static const auto* table = new std::vector<BxCanonicalSignal>(build_canonical_signals());
  return *table;
}

const std::vector<BxCanonicalSignal>& BxIO::canonical_signals() { return bx_canonical_signals(); }

int BxIO::canonical_signal_count() { return static_cast<int>(bx_canonical_signals().size()); }

const char* BxIO::canonical_signal_id(int i) {
  const auto& t = bx_canonical_signals();
  // The sign is tested before i is used as an index. The returned pointer stays valid because the
  // table is neither changed nor destroyed.
  return i >= 0 && i < static_cast<int>(t.size()) ? t[i].id.c_str() : "";
}

const char* BxIO::canonical_signal_name(int i) {
  const auto& t = bx_canonical_signals();
  return i >= 0 && i < static_cast<int>(t.size()) ? t[i].name.c_str() : "";
}

int BxIO::canonical_signal_kind(int i) {
  const auto& t = bx_canonical_signals();
  // -1 cannot be mistaken for a row's kind, which is 0 or 1.
  return i >= 0 && i < static_cast<int>(t.size()) ? t[i].kind : -1;
}
