// Entry points that the driver, the SDK and the host reach by number. Each row
// names the symbol it resolves to, so callers can bind by name as well; the
// numbers never change once given.

#include "api/ordinal_table.h"

#include <algorithm>
#include <array>

#include "bxcore/config.h"
#include "bxcore/kinematics.h"
#include "bxcore/ordinals.h"

namespace bx {
namespace {

template <typename F>
[[maybe_unused]] void* entry_address(F* fn) {
  return reinterpret_cast<void*>(fn);
}

// Keep sorted by number; a row is {number, "symbol", entry_address(&symbol)}.
const OrdinalEntry kTable[] = {
    {42, "bx_kin_forward", entry_address(&bx_kin_forward)},
    {43, "bx_kin_inverse", entry_address(&bx_kin_inverse)},
    {44, "bx_kin_angles_from_direction", entry_address(&bx_kin_angles_from_direction)},
    {45, "bx_kin_inverse_copy", entry_address(&bx_kin_inverse_copy)},
    {93, "bx_config_file_version", entry_address(&bx_config_file_version)},
    {94, "bx_config_version_supported", entry_address(&bx_config_version_supported)},
};

}  // namespace

std::span<const OrdinalEntry> ordinal_table() { return kTable; }

}  // namespace bx

extern "C" void* bxcore_proc_by_ordinal(int ordinal) {
  const auto rows = bx::ordinal_table();
  const auto it = std::lower_bound(rows.begin(), rows.end(), ordinal,
                                   [](const bx::OrdinalEntry& e, int n) { return e.number < n; });
  if (it == rows.end() || it->number != ordinal) return nullptr;
  return it->address;
}
