// The five-axis description from "kinematics", read over the caller's record.
// A five-axis layout whose geometry cannot work never leaves a half-read
// record: the caller gets the default kinematics and false.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "config/machine_loaders.h"
#include "planner/kinematics.h"

namespace {

constexpr double kMinDirectionLength = 1e-12;

bool is_rotary_letter(char c) { return c == 'A' || c == 'B' || c == 'C'; }

void read_vec3(const JsonValue& section, std::string_view key, double (&target)[3]) {
  std::array<double, 3> v{target[0], target[1], target[2]};
  if (json_member_vec3(section, key, v)) std::copy(v.begin(), v.end(), target);
}

void read_xyz(const JsonValue& section, std::string_view key, double (&target)[3]) {
  std::array<double, 3> v{target[0], target[1], target[2]};
  if (json_member_xyz(section, key, v)) std::copy(v.begin(), v.end(), target);
}

void read_kinematics(const JsonValue& section, BxKinematics& k) {
  std::string type;
  if (json_member_string(section, "type", type)) {
    k.type = type == "head_head"     ? kBxKinHeadHead
             : type == "table_table" ? kBxKinTableTable
             : type == "head_table"  ? kBxKinHeadTable
                                     : kBxKinNone;
  }
  json_member_axis_letter(section, "rot1_axis", k.rot1_axis);
  json_member_axis_letter(section, "rot2_axis", k.rot2_axis);
  read_vec3(section, "rot1_dir", k.rot1_dir);
  read_vec3(section, "rot2_dir", k.rot2_dir);
  read_xyz(section, "pivot1_offset", k.pivot1_offset);
  read_xyz(section, "pivot2_offset", k.pivot2_offset);
  read_xyz(section, "table_pivot", k.table_pivot);
  int32_t head_rotary = k.head_rotary;
  if (json_member_number(section, "head_rotary", head_rotary)) {
    if (head_rotary == 1 || head_rotary == 2) {
      k.head_rotary = head_rotary;
    } else {
      bx::config::print_refusal(
          {"kinematics", "kinematics"}, "head_rotary",
          "= " + std::to_string(head_rotary) + " refused (must be 1 or 2)",
          "say which rotary sits in the head; the setting keeps " + std::to_string(k.head_rotary));
    }
  }
}

// Letters and directions that a five-axis transform can work with; the
// directions become unit vectors.
bool settle_geometry(BxKinematics& k) {
  if (!is_rotary_letter(k.rot1_axis) || !is_rotary_letter(k.rot2_axis) || k.rot1_axis == k.rot2_axis) {
    return false;
  }
  double d1[3], d2[3];
  if (!normalize_direction(k.rot1_dir, d1, kMinDirectionLength) ||
      !normalize_direction(k.rot2_dir, d2, kMinDirectionLength)) {
    return false;
  }
  std::copy(d1, d1 + 3, k.rot1_dir);
  std::copy(d2, d2 + 3, k.rot2_dir);
  return true;
}

bool all_finite(const BxKinematics& k) {
  for (const double* v : {k.rot1_dir, k.rot2_dir, k.pivot1_offset, k.pivot2_offset, k.table_pivot}) {
    if (!std::all_of(v, v + 3, [](double x) { return std::isfinite(x); })) return false;
  }
  return true;
}

}  // namespace

bool bx_kin_load_json(const std::string& path, BxKinematics* out) {
  if (out == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "kinematics");
    if (!document) return false;
    const JsonValue* section = document->find("kinematics");
    if (section == nullptr || !section->is_object()) return false;
    BxKinematics k = *out;
    read_kinematics(*section, k);
    if (k.type == kBxKinNone && all_finite(k)) {
      *out = k;
      return true;
    }
    if (all_finite(k) && settle_geometry(k)) {
      *out = k;
      return true;
    }
    std::fprintf(
        stderr,
        "[bxcore] kinematics refused from '%s': rot1_axis and rot2_axis must be two different letters "
        "of A, B, C and rot1_dir and rot2_dir must be finite and have a length - fix the "
        "\"kinematics\" section; no five-axis kinematics is used until then\n",
        path.c_str());
    *out = BxKinematics{};
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] kinematics not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}

double load_preview_tool_length(const std::string& path) {
  try {
    const auto document = json_load_file(path);
    if (!document) return 0.0;
    const JsonValue* section = document->find("kinematics");
    if (section == nullptr || !section->is_object()) return 0.0;
    const double length = json_member_number_or(*section, "preview_tool_length", 0.0);
    return std::isfinite(length) ? length : 0.0;
  } catch (...) {
    return 0.0;
  }
}
