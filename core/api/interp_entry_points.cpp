// The interpreter's settings that the SDK and the host reach by number: its
// five-axis description and whether the planner runs the tool-centre-point
// transform; and the callable move of ordinal 49.

#include <functional>

#include "api/export_edge.h"
#include "bxcore/interp_api.h"
#include "interp/interp.h"

using bx::api::guard_void;

void bx_function_move(std::function<void()>* target, std::function<void()>* source) {
  if (target == nullptr || source == nullptr || target == source) return;
  guard_void([&] {
    *target = std::move(*source);
    *source = nullptr;  // a moved-from function object is not promised to be empty
  });
}

extern "C" {

void bx_interp_set_kinematics(BxInterp* interp, const BxKinematics* kin) {
  if (interp == nullptr || kin == nullptr) return;
  guard_void([&] { interp->with_state_locked([&] { interp->kinematics = *kin; }); });
}

void bx_interp_set_tcp_in_tp(BxInterp* interp, bool on) {
  if (interp == nullptr) return;
  guard_void([&] { interp->set_tcp_in_tp(on); });
}

}  // extern "C"
