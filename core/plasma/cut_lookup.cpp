#include "plasma/cut_lookup.h"

#include <cmath>

namespace bx::plasma {
namespace {

void add_message(BxCutLookup& lookup, const std::string& text) {
  if (!lookup.message.empty()) lookup.message += "  ";
  lookup.message += text;
}

// The unit an override field is published in: its factor from the library's
// unit and the two unit names (null where the field keeps its unit).
struct PublishedUnit {
  double factor;
  const char* from;
  const char* to;
};

// An override is kept in the library's units and scaled with the row: a value
// that is no finite number once scaled (1e308 in is none in mm) would publish
// as infinity, so it is left out and the note says which and why.
bool publishable(BxCutLookup& lookup, double value, const PublishedUnit& unit, const char* name) {
  if (std::isfinite(value * unit.factor)) return true;
  std::string text = std::string("machine override \"") + name + "\" left out: it is not a finite number";
  if (std::isfinite(value) && unit.from != nullptr) {
    text += std::string(" once converted from ") + unit.from + " to " + unit.to + " (too large)";
  }
  add_message(lookup, text + " - set it again as a number within range");
  return false;
}

void apply_override(BxCutLookup& lookup, const BxCutOverride& o, const BxCutLibrary& library) {
  lookup.verified = true;
  BxCutRow& row = lookup.row;
  const PublishedUnit length{library.factors.length, library.unitLength.c_str(), "mm"};
  const PublishedUnit speed{library.factors.speed, library.unitSpeed.c_str(), "mm/min"};
  const PublishedUnit own{1.0, nullptr, nullptr};
  auto take = [&](const BxCutOptional& value, BxCutOptional& field, const PublishedUnit& unit,
                  const char* name) {
    if (!value.present || !publishable(lookup, value.value, unit, name)) return;
    field = value;
    lookup.overriddenFields.emplace_back(name);
  };
  if (o.cutSpeed.present && publishable(lookup, o.cutSpeed.value, speed, "cutSpeed")) {
    row.cutSpeed = o.cutSpeed.value;
    lookup.overriddenFields.emplace_back("cutSpeed");
  }
  if (o.cutHeight.present && publishable(lookup, o.cutHeight.value, length, "cutHeight")) {
    row.cutHeight = o.cutHeight.value;
    lookup.overriddenFields.emplace_back("cutHeight");
  }
  take(o.arcVoltage, row.arcVoltage, own, "arcVoltage");
  take(o.pierceHeight, row.pierceHeight, length, "pierceHeight");
  take(o.pierceDelay, row.pierceDelay, own, "pierceDelay");
  take(o.thcDelay, row.thcDelay, own, "thcDelay");
  if (o.thcEnabledPresent) {
    row.thcEnabled = o.thcEnabled;
    lookup.overriddenFields.emplace_back("thcEnabled");
  }
  // The row has no gas pressure of its own; the name still marks the tuning.
  if (o.gasPressure.present) lookup.overriddenFields.emplace_back("gasPressure");
}

// False when no row can stand for t. Whatever the rows and t hold, only
// rows[0 .. size-1] are read: numbers that are not finite compare false, so
// two rows either side of t are looked for, never assumed.
bool choose_row(BxCutLookup& lookup, const std::vector<const BxCutRow*>& rows, double t) {
  for (const BxCutRow* r : rows) {
    if (std::fabs(r->thickness - t) < kCutThicknessTolerance) {
      lookup.row = *r;
      lookup.provenance = kBxCutExact;
      return true;
    }
  }
  if (t < rows.front()->thickness) {
    lookup.row = *rows.front();
    lookup.provenance = kBxCutThinner;
    lookup.message = "thinner than the chart covers — using the thinnest row";
    return true;
  }
  if (t > rows.back()->thickness) {
    lookup.row = *rows.back();
    lookup.provenance = kBxCutThicker;
    lookup.message = "thicker than the chart covers — using the thickest row";
    return true;
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!(rows[i]->thickness >= t)) continue;
    const BxCutRow& thinner = *rows[i - 1];
    const BxCutRow& thicker = *rows[i];
    const double span = thicker.thickness - thinner.thickness;
    const double fraction = span > 1e-9 ? (t - thinner.thickness) / span : 0.0;
    lookup.row = interpolate_cut_row(thinner, thicker, fraction);
    lookup.provenance = kBxCutInterpolated;
    lookup.message = "interpolated between the chart rows either side";
    return true;
  }
  return false;
}

}  // namespace

const BxCutProcess* find_cut_process(const BxCutLibrary& library, int32_t process_id) {
  for (const BxPowerSupply& ps : library.powerSupplies) {
    for (const BxCutProcess& p : ps.processes) {
      if (p.processId == process_id) return &p;
    }
  }
  return nullptr;
}

BxCutLookup lookup_cut_row(const BxCutLibrary& library, int32_t process_id, const std::string& material,
                           double thickness, const BxCutOverrideMap* overrides) {
  BxCutLookup lookup;
  const BxCutProcess* process = find_cut_process(library, process_id);
  if (process == nullptr) {
    lookup.message = "no process " + std::to_string(process_id) + " in this library";
    return lookup;
  }
  std::vector<const BxCutRow*> rows;
  for (const BxCutRow& r : process->cuts) {
    if (r.material == material) rows.push_back(&r);
  }
  if (rows.empty()) {
    lookup.message = "no rows for " + material + " in process " + std::to_string(process_id);
    return lookup;
  }
  if (!std::isfinite(thickness)) {
    lookup.message = "the thickness is not a finite number";
    return lookup;
  }
  if (!choose_row(lookup, rows, thickness)) {
    lookup.message = "no row of " + material + " in process " + std::to_string(process_id) +
                     " has a thickness that can stand for this one";
    return lookup;
  }
  lookup.row.thickness = thickness;
  lookup.verified = lookup.row.verified;
  if (overrides != nullptr) {
    if (const BxCutOverride* o = find_cut_override(*overrides, process_id, material, thickness)) {
      apply_override(lookup, *o, library);
    }
  }
  lookup.found = true;
  return lookup;
}

BxCutRow interpolate_cut_row(const BxCutRow& thinner, const BxCutRow& thicker, double fraction) {
  // b - a overflows for rows of opposite sign near the largest double: those
  // blend as (1 - f) a + f b, whose two terms cannot add up past either row.
  auto blend = [fraction](double a, double b) {
    const double span = b - a;
    return std::isfinite(span) ? a + span * fraction : a * (1.0 - fraction) + b * fraction;
  };
  auto blend_optional = [&](const BxCutOptional& a, const BxCutOptional& b) {
    if (!a.present || !b.present) return b;
    return BxCutOptional{blend(a.value, b.value), true};
  };
  BxCutRow row = thicker;
  row.thickness = blend(thinner.thickness, thicker.thickness);
  row.cutSpeed = blend(thinner.cutSpeed, thicker.cutSpeed);
  row.cutHeight = blend(thinner.cutHeight, thicker.cutHeight);
  row.arcVoltage = blend_optional(thinner.arcVoltage, thicker.arcVoltage);
  row.pierceHeight = blend_optional(thinner.pierceHeight, thicker.pierceHeight);
  row.kerfWidth = blend_optional(thinner.kerfWidth, thicker.kerfWidth);
  row.gauge.clear();
  row.verified = false;
  return row;
}

void scale_cut_lookup(BxCutLookup& lookup, const BxCutUnitFactors& factors) {
  BxCutRow& row = lookup.row;
  row.thickness *= factors.length;
  row.cutHeight *= factors.length;
  if (row.pierceHeight.present) row.pierceHeight.value *= factors.length;
  if (row.kerfWidth.present) row.kerfWidth.value *= factors.length;
  if (row.leadInMin.present) row.leadInMin.value *= factors.length;
  row.cutSpeed *= factors.speed;
}

}  // namespace bx::plasma
