// The extended preview on a program: the whole interpreter through the
// preview sink, skipping failing blocks. The first byte picks the machine
// (plain mill, lathe, second dialect, inch five-axis head) and an arc limit;
// the rest is the program. Runs are bounded as a host bounds them (a point
// limit) and by lines (a lower block limit than a host's), so an endless loop
// costs milliseconds here.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/preview_run.h"
#include "fuzz_scratch.h"

namespace {

constexpr int64_t kMaxPoints = 4000;
constexpr int32_t kMaxLines = 4000;

const char* const kMachines[] = {
    nullptr,
    R"({"machine_type": "lathe", "lathe": {"x_diameter": true}})",
    R"({"dialect": "torvane", "spindle": {"rigid_tap_mode": "always"}, "tp": {"outer_corner_style": "miter"}})",
    R"({"metric_units": false, "axes": [{"axis_idx": 4, "wrapped_rotary": true}],
        "kinematics": {"type": "head_head", "rot1_axis": "B", "rot2_axis": "C", "preview_tool_length": 50}})",
};

void on_point(const BxPose* p, int kind, int tool, void* user) {
  // Reading every field makes a point that holds uninitialised memory show.
  auto* sum = static_cast<double*>(user);
  *sum += p->x + p->y + p->z + p->a + p->b + p->c + p->u + p->v + p->w + kind + tool;
}

void on_line(int line, void* user) { *static_cast<double*>(user) += line; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string configs[4] = {
      "", bxfuzz::scratch().write("lathe.json", kMachines[1]), bxfuzz::scratch().write("dialect.json", kMachines[2]),
      bxfuzz::scratch().write("head.json", kMachines[3])};
  const std::string program = bxfuzz::scratch().write("p.ngc", bxfuzz::bytes_of(data + 1, size - 1));
  BxPreviewOptions options;
  options.max_points = kMaxPoints;
  options.plate_angle = (data[0] & 0x10) != 0 ? 30.0 : 0.0;
  BxPreviewResult result;
  double sum = 0.0;
  const int arc_segments = (data[0] & 0x20) != 0 ? 8 : 0;
  bx::api::run_preview_ex(configs[data[0] & 3], program, on_point, &sum, arc_segments, on_line, &sum, &options,
                          &result, kMaxLines);
  if (result.points_processed < 0 || result.stop_reason < 0 || result.stop_reason > 2) {
    bxfuzz::fail("preview result out of range");
  }
  return 0;
}
