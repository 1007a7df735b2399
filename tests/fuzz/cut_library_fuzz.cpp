// A plasma cut-chart library text: the reader, then the row selection for
// processes, materials and thicknesses the library names (and one it does
// not, and thicknesses that are no finite numbers), with a machine override
// laid over the first row.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_scratch.h"
#include "plasma/plasma_state.h"

namespace {

void post(BxPlasmaState& state, const char* key, const std::string& value) {
  state.parse_process_params("CUT", key, value.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BxPlasmaState state;
  std::string error;
  if (!state.load_cut_library(std::string(bxfuzz::bytes_of(data, size)), &error)) {
    if (error.empty()) bxfuzz::fail("a refused library without a reason");
    return 0;
  }
  int rows = 0;
  for (const BxCutLibrary& library : state.libraries()) {
    post(state, "LIB", library.id);
    for (const BxPowerSupply& supply : library.powerSupplies) {
      for (const BxCutProcess& process : supply.processes) {
        for (const BxCutRow& row : process.cuts) {
          if (++rows > 8) break;
          post(state, "PROC", std::to_string(process.processId));
          post(state, "MAT", row.material);
          post(state, "THK", std::to_string(row.thickness * library.factors.length * 1.1));
          state.select_cut_row();
          if (rows == 1) {
            BxCutOverride values;
            values.cutHeight = {row.cutHeight * 0.9, true};
            values.arcVoltage = {121.5, true};
            state.set_cut_override(process.processId, row.material, row.thickness * library.factors.length,
                                   values);
            state.select_cut_row();
          }
        }
      }
    }
  }
  // Thicknesses that are no finite numbers, for the last material posted.
  for (const char* odd : {"inf", "nan", "1e999"}) post(state, "THK", odd);
  post(state, "MAT", "none such");
  state.select_cut_row();
  state.clear_cut_libraries();
  return 0;
}
