#include "process/thc_control.h"

#include "link/controller.h"

namespace bxtarvik {

void ThcControl::onProcessLine(int channel, bool on) {
  const char* name = channel == 0 ? "THC" : channel == 1 ? "LASER" : channel == 2 ? "PLASMA" : "?";
  controller_.recordScopeEvent(on ? 20 : 21, 0.0, name);
}

}  // namespace bxtarvik
