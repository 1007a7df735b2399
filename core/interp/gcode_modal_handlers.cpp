// Handlers of the G words other than motion: dwell, plane, units, diameter
// mode, cutter-compensation mode, tool length, transforms, path mode,
// distance modes, return level and the group-0 codes. Until they are
// written, a block that uses one of these codes is refused.

#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::first_g_of;
using bx::interp::g_code_text;
using bx::interp::not_available;

namespace {

BxMaybeError refuse_codes(const BxBlock& b, std::initializer_list<int32_t> codes, std::string_view handler) {
  const int32_t c = first_g_of(b, codes);
  if (c < 0) return std::nullopt;
  return not_available(b, g_code_text(c), handler);
}

}  // namespace

BxMaybeError BxInterp::handle_dwell(const BxBlock& b) { return refuse_codes(b, {40}, "dwell handler"); }

BxMaybeError BxInterp::handle_plane(const BxBlock& b) {
  return refuse_codes(b, {170, 180, 190}, "plane selection handler");
}

BxMaybeError BxInterp::handle_units(const BxBlock& b) { return refuse_codes(b, {200, 210}, "units handler"); }

BxMaybeError BxInterp::handle_diameter_mode(const BxBlock& b) {
  return refuse_codes(b, {70, 80}, "diameter mode handler");
}

BxMaybeError BxInterp::handle_cutter_comp(const BxBlock& b) {
  return refuse_codes(b, {400, 401, 402, 410, 411, 420, 421}, "cutter compensation handler");
}

BxMaybeError BxInterp::handle_tool_length(const BxBlock& b) {
  return refuse_codes(b, {430, 431, 432, 434, 435, 440, 490}, "tool length offset handler");
}

BxMaybeError BxInterp::handle_transforms(const BxBlock& b) {
  return refuse_codes(b, {150, 160, 500, 510, 650, 660, 670, 680, 682, 683, 690},
                      "coordinate transform handler");
}

BxMaybeError BxInterp::handle_path_mode(const BxBlock& b) {
  return refuse_codes(b, {610, 611, 640}, "path mode handler");
}

BxMaybeError BxInterp::handle_distance_mode(const BxBlock& b) {
  return refuse_codes(b, {900, 910, 901, 911}, "distance mode handler");
}

BxMaybeError BxInterp::handle_retract_mode(const BxBlock& b) {
  return refuse_codes(b, {980, 990}, "canned-cycle return level handler");
}

BxMaybeError BxInterp::handle_group0(const BxBlock& b) {
  return refuse_codes(b, {100, 280, 300, 520, 920, 921, 922, 923}, "G10/G28/G30/G52/G92 handler");
}
