// The registers of the core itself that the driver and the SDK create at
// start-up: the probe cycle's settings (kept across restarts, so a value the
// operator changed is never reset) and the measured spindle speed.

#include "api/export_edge.h"
#include "bxcore/io_api.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

struct ProbeRegister {
  const char* path;
  const char* description;
  double default_value;
};

constexpr ProbeRegister kProbeRegisters[] = {
    {"core/probe/Distance", "Probe search distance (mm)", 25.0},
    {"core/probe/Feed", "Probe feed rate (mm/min)", 100.0},
    {"core/probe/Retract", "Retract after a trip (mm)", 5.0},
};

}  // namespace

extern "C" uint32_t bx_create_core_registers(BxTP* tp) {
  if (tp == nullptr) return 0;
  return bx::api::guard(0u, [&] {
    BxIO* io = tp->io();
    for (const ProbeRegister& r : kProbeRegisters) {
      const bool existed = io->find_point_path(r.path) != nullptr;
      const uint32_t id = bxAPI_io_reg_create(io, r.path, r.description, 1);
      if (id != 0 && !existed) bxAPI_io_write(bxAPI_io_reg_by_id(io, id), r.default_value);
    }
    return bxAPI_io_reg_create(io, "core/spindle/ActualRPM", "Spindle speed, measured (RPM)", 0);
  });
}
