// The five-axis description from "kinematics", read over the caller's record.
// A five-axis layout whose geometry cannot work never leaves a half-read
// record: the caller gets the default kinematics and false. A member the
// reader passes over (one of the wrong kind, one it does not know) is said,
// never read as zero without a word: a tool tip placed by a pivot that was
// silently left at zero ends where nobody programmed it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string_view>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "config/machine_loaders.h"
#include "planner/kinematics.h"

namespace {

using bx::config::number_text;

// Passed to normalize_direction for both rotary directions. A vector this short points nowhere
// usable, and bringing it to length 1 would divide by almost nothing, so settle_geometry refuses
// (0, 0, 0).
constexpr double kMinDirectionLength = 1e-12;

// Only capitals pass: 'a' is refused just as 'X' is.
bool is_rotary_letter(char c) { return c == 'A' || c == 'B' || c == 'C'; }

// The array starts from the target's present values, so whatever the reader leaves alone goes back
// unchanged, and the target is written only when the reader reports success.
void read_vec3(const JsonValue& section, std::string_view key, double (&target)[3]) {
  std::array<double, 3> v{target[0], target[1], target[2]};
  if (json_member_vec3(section, key, v)) std::copy(v.begin(), v.end(), target);
}

// Seeded like read_vec3. That is what lets an offset of {"x": 5} change x and keep the y and z the
// caller had.
void read_xyz(const JsonValue& section, std::string_view key, double (&target)[3]) {
  std::array<double, 3> v{target[0], target[1], target[2]};
  if (json_member_xyz(section, key, v)) std::copy(v.begin(), v.end(), target);
}

void read_kinematics(const JsonValue& section, BxKinematics& k, const BxKinematicsNotice& say) {
  std::string type;
  if (json_member_string(section, "type", type)) {
    // Both "none" and a text that matches nothing end as kBxKinNone, so a misspelt type switches
    // five-axis off instead of keeping the caller's type. SectionNotes::type reports the
    // misspelling; nothing is said here.
    k.type = type == "head_head"     ? kBxKinHeadHead
             : type == "table_table" ? kBxKinTableTable
             : type == "head_table"  ? kBxKinHeadTable
                                     : kBxKinNone;
  }
  // Letters and directions are taken without judging them. Whether they work together is decided
  // later by settle_geometry, once all members are in.
  json_member_axis_letter(section, "rot1_axis", k.rot1_axis);
  json_member_axis_letter(section, "rot2_axis", k.rot2_axis);
  read_vec3(section, "rot1_dir", k.rot1_dir);
  read_vec3(section, "rot2_dir", k.rot2_dir);
  read_xyz(section, "pivot1_offset", k.pivot1_offset);
  read_xyz(section, "pivot2_offset", k.pivot2_offset);
  read_xyz(section, "table_pivot", k.table_pivot);
  // Read into a local so that a refused value never reaches k and the message can show both
  // numbers: with 1 set and 3 in the file, it says 3 is refused and the setting keeps 1.
  int32_t head_rotary = k.head_rotary;
  if (json_member_number(section, "head_rotary", head_rotary)) {
    if (head_rotary == 1 || head_rotary == 2) {
      k.head_rotary = head_rotary;
    } else {
      say("kinematics.head_rotary = " + std::to_string(head_rotary) +
          " refused (must be 1 or 2) - say which rotary sits in the head; the setting keeps " +
          std::to_string(k.head_rotary));
    }
  }
}

// ---- what the reader passes over ----

// "an array", "a text": what a value is, for a sentence.
std::string kind_text(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Object:
      return "an object";
    case JsonKind::Array:
      return "an array";
    case JsonKind::String:
      // Emptiness is worth its own wording because letter() also rejects an empty text, and "is a
      // text, not the text of a rotary axis" would puzzle the reader.
      return v.text.empty() ? "an empty text" : "a text";
    case JsonKind::Number:
      return "a number";
    case JsonKind::Bool:
      return v.flag ? "true" : "false";
    case JsonKind::Null:
      // Leaves the switch for the return below it. With no default label, a compiler can still
      // warn when a new JsonKind is not handled here.
      break;
  }
  return "null";
}

std::string triple_text(const double (&v)[3]) {
  return "(" + number_text(v[0]) + ", " + number_text(v[1]) + ", " + number_text(v[2]) + ")";
}

// The reverse of the mapping in read_kinematics; a new layout has to be added in both, or the
// notes would call it "none".
std::string type_text(int32_t type) {
  switch (type) {
    case kBxKinHeadHead:
      return "head_head";
    case kBxKinTableTable:
      return "table_table";
    case kBxKinHeadTable:
      return "head_table";
    default:
      return "none";
  }
}

// The three numbers of an array of three, or of an object's "x", "y", "z";
// false when value is not that.
bool three_numbers(const JsonValue& value, std::array<double, 3>& out) {
  static constexpr std::string_view kNames[3] = {"x", "y", "z"};
  for (size_t i = 0; i < 3; ++i) {
    // An array counts only with exactly three elements, while an object may carry further members.
    // On failure out may already hold the first one or two numbers, so callers use it only after
    // true.
    const JsonValue* n = value.is_array() && value.elements.size() == 3 ? &value.elements[i]
                         : value.is_object()                            ? value.find(kNames[i])
                                                                        : nullptr;
    if (n == nullptr || !n->is_number()) return false;
    out[i] = n->number;
  }
  return true;
}

// Compares the section with what the reader accepts and reports the differences; it changes
// neither the section nor the record. The "stays" values in its sentences come from the record as
// it was before reading, so it must be given the caller's record and not the one being filled.
class SectionNotes {
 public:
  SectionNotes(const JsonValue& section, const BxKinematics& before, const BxKinematicsNotice& say)
      : section_(section), before_(before), say_(say) {}

  void note_all() {
    // These names have to match what read_kinematics and load_preview_tool_length read, and the
    // sentence below spells them out again. A member added to a reader but not here would be
    // reported as ignored although it is used.
    static constexpr std::string_view kMembers[] = {
        "type",          "rot1_axis",     "rot1_dir",    "rot2_axis",   "rot2_dir",
        "pivot1_offset", "pivot2_offset", "table_pivot", "head_rotary", "preview_tool_length"};
    for (const auto& [name, value] : section_.members) {
      if (std::find(std::begin(kMembers), std::end(kMembers), name) != std::end(kMembers)) continue;
      say_("kinematics." + name +
           " is no member the core reads (type, rot1_axis, rot1_dir, rot2_axis, rot2_dir, pivot1_offset, "
           "pivot2_offset, table_pivot, head_rotary, preview_tool_length): ignored");
    }
    type();
    letter("rot1_axis", before_.rot1_axis);
    letter("rot2_axis", before_.rot2_axis);
    direction("rot1_dir", before_.rot1_dir);
    direction("rot2_dir", before_.rot2_dir);
    offset("pivot1_offset", before_.pivot1_offset);
    offset("pivot2_offset", before_.pivot2_offset);
    offset("table_pivot", before_.table_pivot);
    number("head_rotary", std::to_string(before_.head_rotary));
    // This member is not part of BxKinematics, so there is no earlier value to quote;
    // load_preview_tool_length falls back to 0.
    number("preview_tool_length", "0 for the preview");
  }

 private:
  void ignored(const std::string& member, const JsonValue& v, std::string_view wanted,
               const std::string& keeps, const std::string& remedy = {}) {
    // For a rot1_axis written as 5 over a record holding A, this gives: kinematics.rot1_axis is a
    // number, not the text of a rotary axis ("A", "B" or "C"): ignored, so it stays A. The remedy
    // is added only when the caller could work one out.
    say_("kinematics." + member + " is " + kind_text(v) + ", not " + std::string(wanted) +
         ": ignored, so it stays " + keeps + (remedy.empty() ? "" : " - write it as " + remedy));
  }

  void type() {
    const JsonValue* v = section_.find("type");
    if (v == nullptr) return;
    // The two branches have different results: a value of the wrong kind leaves the earlier type
    // standing, whereas an unknown text replaces it with no five-axis kinematics.
    if (!v->is_string()) {
      ignored("type", *v, "a text (\"head_head\", \"table_table\" or \"head_table\")",
              type_text(before_.type));
    } else if (v->text != "none" && v->text != "head_head" && v->text != "table_table" &&
               v->text != "head_table") {
      say_("kinematics.type \"" + v->text +
           "\" is none of \"head_head\", \"table_table\", \"head_table\" (or \"none\"): read as no five-axis "
           "kinematics");
    }
  }

  void letter(const char* member, char keeps) {
    const JsonValue* v = section_.find(member);
    // Only kind and emptiness are judged. A text such as "X" draws no note here, since the choice
    // of letters is settle_geometry's question.
    if (v != nullptr && (!v->is_string() || v->text.empty()))
      ignored(member, *v, "the text of a rotary axis (\"A\", \"B\" or \"C\")", std::string(1, keeps));
  }

  void number(const char* member, const std::string& keeps) {
    const JsonValue* v = section_.find(member);
    // Checks the kind alone; the range of head_rotary is checked in read_kinematics, which has its
    // own message.
    if (v != nullptr && !v->is_number()) ignored(member, *v, "a number", keeps);
  }

  // Directions are arrays [x, y, z].
  void direction(const char* member, const double (&keeps)[3]) {
    const JsonValue* v = section_.find(member);
    if (v == nullptr) return;
    std::array<double, 3> n{};
    if (!v->is_array()) {
      // If the value holds three usable numbers in the other notation, the note offers them
      // rewritten: {"x": 0, "y": 0, "z": 1} yields the remedy [0, 0, 1]. The condition runs first
      // and fills n before the text is built from it.
      ignored(member, *v, "an array [x, y, z]", triple_text(keeps),
              three_numbers(*v, n)
                  ? "[" + number_text(n[0]) + ", " + number_text(n[1]) + ", " + number_text(n[2]) + "]"
                  : std::string());
      return;
    }
    // A wrong count is reported once for the whole array. Returning here also keeps the loop below
    // from indexing past the end of a shorter one.
    if (v->elements.size() != 3) {
      say_("kinematics." + std::string(member) + " has " + std::to_string(v->elements.size()) +
           " elements, not 3: ignored, so it stays " + triple_text(keeps));
      return;
    }
    // Elements are reported one by one, each with its own kept component: in [0, "1", 0] only
    // element 1 gets a note, quoting keeps[1].
    for (size_t i = 0; i < 3; ++i) {
      if (!v->elements[i].is_number())
        ignored(std::string(member) + "[" + std::to_string(i) + "]", v->elements[i], "a number",
                number_text(keeps[i]));
    }
  }

  // Offsets are objects {"x": ..., "y": ..., "z": ...}; a member they lack
  // keeps its value, as the reader takes them.
  void offset(const char* member, const double (&keeps)[3]) {
    const JsonValue* v = section_.find(member);
    if (v == nullptr) return;
    std::array<double, 3> n{};
    if (!v->is_object()) {
      // The mirror of the remedy in direction(): an array [10, 0, 5] is offered back as {"x": 10,
      // "y": 0, "z": 5}.
      ignored(member, *v, "an object {\"x\": ..., \"y\": ..., \"z\": ...}", triple_text(keeps),
              three_numbers(*v, n) ? "{\"x\": " + number_text(n[0]) + ", \"y\": " + number_text(n[1]) +
                                         ", \"z\": " + number_text(n[2]) + "}"
                                   : std::string());
      return;
    }
    static constexpr std::string_view kNames[3] = {"x", "y", "z"};
    // Walks the members the file gives rather than the three names, so unknown ones are found and
    // absent ones pass in silence.
    for (const auto& [name, value] : v->members) {
      const auto at = std::find(std::begin(kNames), std::end(kNames), name);
      if (at == std::end(kNames)) {
        say_("kinematics." + std::string(member) + "." + name +
             " is no member the core reads (x, y, z): ignored");
      } else if (!value.is_number()) {
        // The position of the name in kNames is also the component's index: "z" is at 2, so
        // keeps[2] is quoted.
        ignored(std::string(member) + "." + name, value, "a number",
                number_text(keeps[at - std::begin(kNames)]));
      }
    }
  }

  // References, not copies: the section, the record and the callback must outlive the object. The
  // loader uses it as a temporary within one statement.
  const JsonValue& section_;
  const BxKinematics& before_;
  const BxKinematicsNotice& say_;
};

// Letters and directions that a five-axis transform can work with; the
// directions become unit vectors.
bool settle_geometry(BxKinematics& k) {
  if (!is_rotary_letter(k.rot1_axis) || !is_rotary_letter(k.rot2_axis) || k.rot1_axis == k.rot2_axis) {
    return false;
  }
  double d1[3], d2[3];
  // Both results go to locals first, so k is still unchanged if the second direction fails after
  // the first succeeded.
  if (!normalize_direction(k.rot1_dir, d1, kMinDirectionLength) ||
      !normalize_direction(k.rot2_dir, d2, kMinDirectionLength)) {
    return false;
  }
  std::copy(d1, d1 + 3, k.rot1_dir);
  std::copy(d2, d2 + 3, k.rot2_dir);
  return true;
}

bool all_finite(const BxKinematics& k) {
  // Offsets and the table pivot are included because settle_geometry looks only at letters and
  // directions.
  for (const double* v : {k.rot1_dir, k.rot2_dir, k.pivot1_offset, k.pivot2_offset, k.table_pivot}) {
    if (!std::all_of(v, v + 3, [](double x) { return std::isfinite(x); })) return false;
  }
  return true;
}

}  // namespace

bool bxAPI_kin_load_json(const std::string& path, BxKinematics* out, const BxKinematicsNotice& notice) {
  if (out == nullptr) return false;
  // Every message of the load goes through this wrapper, which also accepts an empty notice.
  // Calling notice directly would let a throwing handler abort the load partway.
  const BxKinematicsNotice say = [&notice](const std::string& text) {
    try {
      if (notice) notice(text);
    } catch (...) {
      // The host's handler failing takes nothing from the load.
    }
  };
  try {
    const auto document = bx::config::load_settings_document(path, "kinematics");
    if (!document) return false;
    const JsonValue* section = document->find("kinematics");
    // No section is reported as false with the caller's record untouched, unlike refused geometry,
    // which resets it.
    if (section == nullptr || !section->is_object()) return false;
    // Reading goes into a copy that starts from the caller's values, so members the file omits
    // keep them and *out is written only once the outcome is known.
    BxKinematics k = *out;
    SectionNotes(*section, *out, say).note_all();
    read_kinematics(*section, k, say);
    // Without five-axis kinematics the letters and directions need not work, so they are stored as
    // read and not normalized. Finite numbers are still required; a type of none with a non-finite
    // value falls through to the refusal.
    if (k.type == kBxKinNone && all_finite(k)) {
      *out = k;
      return true;
    }
    // The finite check has to come first, and settle_geometry then turns k's directions into unit
    // vectors before k is handed over.
    if (all_finite(k) && settle_geometry(k)) {
      *out = k;
      return true;
    }
    say("kinematics refused from '" + path +
        "': rot1_axis and rot2_axis must be two different letters of A, B, C and rot1_dir and rot2_dir "
        "must be finite and have a length - fix the \"kinematics\" section; no five-axis kinematics is used "
        "until then");
    *out = BxKinematics{};
    return false;
  } catch (const std::exception& e) {
    // An exception ends here before *out is assigned, so the caller keeps its earlier record
    // rather than the defaults.
    say("kinematics not loaded from '" + path + "': " + e.what());
    return false;
  }
}

bool bx_kin_load_json(const std::string& path, BxKinematics* out) {
  return bxAPI_kin_load_json(path, out, [](const std::string& text) {
    // The line is put together first and written with one call.
    const std::string line = "[bxcore] " + text + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

// Reads the file on its own, apart from the kinematics load, and reports nothing: every failure,
// exceptions included, gives 0.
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
