// Choosing the values to cut with: the chart row of the posted process,
// material and thickness from the chosen library, with this machine's override
// over it, or the heights the CAM posted when no chart applies. The selection
// is always recomputed from cleared values, never patched.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "plasma/cut_lookup.h"
#include "plasma/number_text.h"
#include "plasma/plasma_state.h"
#include "platform/regular_file.h"

namespace {

constexpr const char* kPostedNote = "using values posted by the CAM (no cut chart for this selection)";
constexpr const char* kRevisionWarning =
    "WARNING: this machine's chart disagrees with the posted values - the CAM and the controller are on "
    "different chart revisions";
constexpr std::size_t kKerfWarningMax = 159;

// The most a cut-chart library file may hold.
constexpr std::size_t kMaxLibraryFileBytes = std::size_t{64} << 20;

// Only a regular file: a pipe in the folder would hold the load.
bool read_whole_file(const std::filesystem::path& path, std::string& text) {
  return bx::platform::read_regular_file(path.string(), text, kMaxLibraryFileBytes).ok();
}

// The match is case-sensitive: "a.json" is taken, "a.JSON" is not.
bool is_library_file_name(const std::string& name) {
  // The length test must come first: for a shorter name size() - 5 would wrap round and compare
  // would throw.
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return false;
  // The overrides file may lie in the same folder but has its own loader and format.
  if (name == "machine-overrides.json") return false;
  const std::string schema = ".schema.json";
  if (name.size() > 12 && name.compare(name.size() - schema.size(), schema.size(), schema) == 0) return false;
  return true;
}

}  // namespace

// For callers that do not hold write_mutex_. The mutex is not recursive, so code already under it
// must call select_cut_row_locked instead.
void BxPlasmaState::select_cut_row() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  select_cut_row_locked();
}

// Needs write_mutex_ held. Picks the library, tries its chart row, and otherwise takes the posted
// values; both ways end by publishing the registers.
void BxPlasmaState::select_cut_row_locked() {
  // Clearing comes first because later steps do not set all the fields: amperage and gas, for one,
  // are written only when the process is found.
  clear_selection();
  const BxCutLibrary* library = nullptr;
  const std::string& wanted = library_id.value();
  // A wanted id that matches no library leads to the posted fallback, even when exactly one
  // library is loaded.
  if (!wanted.empty()) {
    for (const BxCutLibrary& l : libraries_) {
      if (l.id == wanted) {
        library = &l;
        break;
      }
    }
  } else if (libraries_.size() == 1) {
    // A single library needs no id. With two or more and none named, no choice is made and the
    // posted values apply.
    library = &libraries_.front();
  }
  // A false return comes before select_from_library has written a field, so the fallback starts
  // from cleared values.
  if (library != nullptr && select_from_library(*library)) return;

  // Posted fallback: the CAM's own values (0 where it posted none).
  pierce_height = posted_pierce_height.load();
  cut_height = posted_cut_height.load();
  pierce_delay = posted_pierce_delay.load();
  // The note depends on the two posted heights; a posted pierce delay alone does not set it.
  if (posted_cut_height_set || posted_pierce_height_set) note = std::string(kPostedNote);
  publish_cut_params_locked();
}

bool BxPlasmaState::select_from_library(const BxCutLibrary& library) {
  const int32_t process = process_id;
  const double thickness_mm = thickness;
  // Written as a negated comparison so that a NaN thickness is refused too.
  if (process <= 0 || material.value().empty() || !(thickness_mm > 0.0)) return false;
  // The chart and the override keys use the library's length unit. With a factor of 25.4, 6.35 mm
  // looks up 0.25; a factor of 0 leaves the thickness in mm.
  const double t = library.factors.length != 0.0 ? thickness_mm / library.factors.length : thickness_mm;
  BxCutLookup lookup = bx::plasma::lookup_cut_row(library, process, material.value(), t, &overrides_);
  if (!lookup.found) return false;

  // Must follow the lookup: override values are in library units as well, so the finished row is
  // converted once, as a whole.
  bx::plasma::scale_cut_lookup(lookup, library.factors);
  const BxCutRow& row = lookup.row;
  // A value missing from the row becomes 0, which the registers and the kerf check read as none.
  pierce_height = row.pierceHeight.present ? row.pierceHeight.value : 0.0;
  cut_height = row.cutHeight;
  pierce_delay = row.pierceDelay.present ? row.pierceDelay.value : 0.0;
  thc_enabled = row.thcEnabled;
  edge_start = row.edgeStartRequired;
  verified = lookup.verified;
  provenance = lookup.provenance;
  from_library = true;
  note = lookup.message;
  arc_voltage = row.arcVoltage.present ? row.arcVoltage.value : 0.0;
  cut_speed = row.cutSpeed;
  kerf = row.kerfWidth.present ? row.kerfWidth.value : 0.0;
  overridden = !lookup.overriddenFields.empty();
  if (const BxCutProcess* p = bx::plasma::find_cut_process(library, process)) {
    amperage = p->amperage;
    process_name = p->name;
    // Gas named by the row goes before the gas of the process.
    gas = row.plasmaGas.present ? row.plasmaGas.gas : p->plasmaGas.gas;
  }
  // Runs after the heights, kerf and note are set, because it compares the first and appends to
  // the last. Publishing follows, so the Note register carries the warnings.
  add_chart_warnings(t);
  publish_cut_params_locked();
  return true;
}

void BxPlasmaState::append_note(const std::string& warning) {
  std::string text = note.value();
  if (!text.empty()) text += "  ";
  text += warning;
  note = std::move(text);
}

// Here t is in the library's length unit and serves the override key; the heights and kerfs
// compared are in mm.
void BxPlasmaState::add_chart_warnings(double t) {
  const double posted = posted_kerf;
  const double chart = kerf;
  // A kerf of 0 on either side means there is nothing to compare. Posted 1.50 against chart 1.70
  // differs by 0.20, more than the 0.05 allowed, and is reported as 0.10 per side.
  if (posted > 0.0 && chart > 0.0 && std::fabs(posted - chart) > 0.05) {
    const double per_side = std::fabs(posted - chart) * 0.5;
    std::string warning = "WARNING: the program was posted for a " + bx::plasma::format_fixed(posted, 2) +
                          " mm kerf and this machine's chart says " + bx::plasma::format_fixed(chart, 2) +
                          " mm, so parts will be about " + bx::plasma::format_fixed(per_side, 2) +
                          " mm off per side";
    // Caps this warning, not the whole note. The fixed words take 121 characters, so three numbers
    // like 1.50 make 133 and nothing is cut.
    if (warning.size() > kKerfWarningMax) warning.resize(kKerfWarningMax);
    append_note(warning);
  }
  // With an override the heights may differ from the posted ones on purpose, so the revision
  // warning is dropped. The kerf check stands above this because an override holds no kerf.
  if (bx::plasma::find_cut_override(overrides_, process_id, material.value(), t) != nullptr) return;
  const bool cut_differs = posted_cut_height_set && std::fabs(posted_cut_height - cut_height) > 0.05;
  const bool pierce_differs =
      posted_pierce_height_set && std::fabs(posted_pierce_height - pierce_height) > 0.05;
  if (cut_differs || pierce_differs) append_note(kRevisionWarning);
}

// Parsing and unit factors come before the lock, so a long text does not hold up other users of
// the block, and a refused text changes nothing.
bool BxPlasmaState::load_cut_library(const std::string& json, std::string* error) {
  BxCutLibrary library;
  if (!bx::plasma::parse_cut_library(json, library, error)) return false;
  library.factors = bx::plasma::cut_unit_factors(library);
  std::lock_guard<std::mutex> lock(write_mutex_);
  store_cut_library_locked(std::move(library));
  select_cut_row_locked();
  mark_changed();
  return true;
}

// Needs write_mutex_ held. Keeping the place matters because override_length_factor takes the
// first library that holds a process; a reload must not change which one that is.
void BxPlasmaState::store_cut_library_locked(BxCutLibrary library) {
  for (BxCutLibrary& l : libraries_) {
    if (l.id == library.id) {
      l = std::move(library);  // keeps its place in the load order
      return;
    }
  }
  libraries_.push_back(std::move(library));
  library_count_.store(static_cast<int64_t>(libraries_.size()), std::memory_order_release);
}

// The overrides stay. Reselecting under the same lock drops values taken from a chart that is gone
// and returns to the posted ones.
void BxPlasmaState::clear_cut_libraries() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  libraries_.clear();
  library_count_.store(0, std::memory_order_release);
  select_cut_row_locked();
  mark_changed();
}

// Must be called without write_mutex_, since each load takes it. A file that fails is passed over
// without a reason. The result counts successful loads, so two files with one library id count
// twice.
int BxPlasmaState::load_cut_library_dir(const std::string& folder) {
  if (folder.empty()) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return 0;
  // Listed first, then loaded in name order: which of two files with one
  // library id stays must not depend on the file system's listing order.
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // a listing that fails part-way keeps what it found
    std::error_code type_ec;
    // Has its own error code, so one entry whose type cannot be read is skipped without ending the
    // listing.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !is_library_file_name(p.filename().string())) continue;
    files.push_back(p);
  }
  // With one id in "a.json" and "b.json", the content of b.json stays, in the place a.json took.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  int loaded = 0;
  for (const fs::path& p : files) {
    std::string text;
    if (read_whole_file(p, text) && load_cut_library(text, nullptr)) ++loaded;
  }
  return loaded;
}
