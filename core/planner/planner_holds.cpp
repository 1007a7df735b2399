/*
 * Puts off a planner's deletion while holds on it last. Holds are counted per address; the owner's
 * delete just marks a held planner, and the release that brings the count to zero removes the
 * entry and deletes a marked one.
 */
#include "planner/planner_holds.h"

#include <mutex>
#include <unordered_map>

#include "planner/planner.h"

namespace {

struct Holds {
  int holders = 0;
  bool deleted = false;  // the owner is done with it
};

struct HoldTable {
  std::mutex mutex;  // guards holds (a leaf lock)
  std::unordered_map<const BxTP*, Holds> holds;
};

HoldTable& table() {
  static auto* t = new HoldTable();  // never destroyed: holders may end after exit begins
  return *t;
}

}  // namespace

void bx_hold_planner(BxTP* tp) {
  HoldTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.holds[tp].holders;
}

void bx_delete_planner(BxTP* tp) {
  {
    HoldTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.holds.find(tp);
    if (it != t.holds.end()) {
      it->second.deleted = true;
      return;
    }
  }
  // Deleted after the lock's scope ends, so the destructor doesn't run under the table's mutex.
  delete tp;
}

void bx_let_go_of_planner(BxTP* tp) {
  {
    HoldTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.holds.find(tp);
    if (it == t.holds.end()) return;
    if (--it->second.holders > 0) return;
    const bool deleted = it->second.deleted;
    // Erased before the delete, so a later planner at the same address doesn't inherit this entry.
    t.holds.erase(it);
    if (!deleted) return;
  }
  delete tp;
}
