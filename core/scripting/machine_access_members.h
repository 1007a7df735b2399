#pragma once
// The member checks behind machine_access.h, as templates so that tests can
// hold them against stand-in classes that carry the members.

#include <string>

#include "bxcore/types.h"
#include "scripting/machine_access.h"

namespace bx::scripting {

template <typename TP>
bool post_host_command(TP* tp, int code, const std::string& text) {
  if constexpr (requires { tp->post_host_cmd(code, text.c_str()); }) {
    return static_cast<bool>(tp->post_host_cmd(code, text.c_str()));
  } else {
    return false;
  }
}

template <typename TP>
BxPose driver_position(TP* tp) {
  if constexpr (requires { BxPose(tp->driver_position()); }) {
    return tp->driver_position();
  } else {
    return BxPose();
  }
}

}  // namespace bx::scripting
