/*
 * Looks diagnostics keys up in the io object of a machine's planner; a null machine, planner or io
 * gives the empty answer.
 */
#include "sdk/diagnostics.h"

#include "bx_diag_keys.h"
#include "sdk/machine.h"

namespace bx::sdk {
namespace {

BxIO* io_of(BxSdkMachine* m) {
  return m != nullptr && m->planner != nullptr ? bxAPI_tp_io(m->planner) : nullptr;
}

}  // namespace

double diag_value(BxSdkMachine* m, const char* key) {
  BxIO* io = io_of(m);
  return io != nullptr ? bxAPI_io_diag_get(io, key) : 0.0;
}

bool diag_has(BxSdkMachine* m, const char* key) {
  BxIO* io = io_of(m);
  return io != nullptr && bxAPI_io_diag_has(io, key);
}

std::string diag_text(BxSdkMachine* m, const char* key) {
  BxIO* io = io_of(m);
  if (io == nullptr) return {};
  char buffer[512];
  // The reported length is capped at 511, so a report of 600 never reads past the buffer.
  const int n = bxAPI_io_diag_get_text(io, key, buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n < 511 ? n : 511));
}

bool is_connected(BxSdkMachine* m) {
  // Existence is asked first, since a missing key also reads as 0.
  return !diag_has(m, bxdiag::kConnState) || diag_value(m, bxdiag::kConnState) != 0.0;
}

}  // namespace bx::sdk
