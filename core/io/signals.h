#pragma once
// Machine functions are addressed by signal name, never by wiring. A binding
// ties a signal name to a device point; resolving the bindings builds the
// signal table and the input/output number maps that every signal operation
// reads. The canonical table lists the names the system itself knows.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class BxIO;
class BxIOPoint;

// One row of the canonical signal table (static, never freed).
struct BxCanonicalSignal {
  std::string id;    // ISIG_... or OSIG_...
  std::string name;  // display name, the name bindings use
  int32_t kind = 0;  // 0 input, 1 output
};

// The process-wide canonical table, built on first use from any thread.
const std::vector<BxCanonicalSignal>& bx_canonical_signals();
std::vector<BxCanonicalSignal> build_canonical_signals();
void add_canonical_signal(std::vector<BxCanonicalSignal>& table, std::string id, std::string name,
                          int32_t kind);

enum BxIOBindingStatus : int32_t {
  kBxBindingUnresolved = 0,
  kBxBindingBound = 1,
  kBxBindingFailed = 2,
};

// One configured binding, in configuration order.
struct BxIOBinding {
  std::string signal;
  std::string device;
  std::string pin;
  std::string description;
  int32_t number = -1;  // input or output number; -1 none
  bool enabled = true;
  bool active_low = false;
  bool log = false;  // kept for the driver
  int32_t status = kBxBindingUnresolved;
  std::string error;  // set only when status is failed
};

// One row of the signal table: built only by resolution.
struct BxIOSignal {
  std::string name;
  BxIOPoint* point = nullptr;
  bool active_low = false;
};

// A numbered point and the active-low flag of its binding.
struct BxIONumberedPoint {
  BxIOPoint* point = nullptr;
  bool active_low = false;
};

// What one resolution produced. Published whole; never changed afterwards.
struct BxIOSignalTable {
  std::vector<BxIOSignal> signals;
  std::unordered_map<int32_t, BxIONumberedPoint> inputs;
  std::unordered_map<int32_t, BxIONumberedPoint> outputs;
};

// Wait predicates for the planner's polling wait. The signal predicate looks
// the name up on every evaluation, so a binding that goes away reads as off.
struct BxIOSignalPredicate {
  const BxIO* io = nullptr;
  std::string name;
  bool wanted = true;
  bool operator()() const;
};

struct BxIOPointPredicate {
  const BxIOPoint* point = nullptr;
  bool wanted = true;
  bool operator()() const;  // no active-low: the point's own number
};
