#pragma once
// Finding the row of a library for a process, material and thickness: exact,
// blended between the two rows either side, or clamped to the chart's ends,
// with this machine's override laid over it.

#include <cstdint>
#include <string>
#include <vector>

#include "plasma/cut_library.h"
#include "plasma/cut_overrides.h"

// Where the selected values come from.
enum BxCutProvenance : int32_t {
  kBxCutPosted = 0,        // no chart row: posted values (or nothing)
  kBxCutExact = 1,         // a row of exactly this thickness
  kBxCutInterpolated = 2,  // blended between the rows either side
  kBxCutThicker = 3,       // thicker than every row: the thickest row
  kBxCutThinner = 4,       // thinner than every row: the thinnest row
};

struct BxCutLookup {
  bool found = false;
  int32_t provenance = kBxCutPosted;
  BxCutRow row;
  bool verified = false;
  std::vector<std::string> overriddenFields;  // in the order applied
  std::string message;
};

namespace bx::plasma {

// Rows closer than this (library length unit) count as the same thickness.
constexpr double kCutThicknessTolerance = 0.0001;

// The first process with this id over all power supplies, or null.
const BxCutProcess* find_cut_process(const BxCutLibrary& library, int32_t process_id);

// thickness in the library's length unit; overrides may be null. An override
// value that is no finite number once scaled with the library's factors is not
// laid over the row; the message names it.
BxCutLookup lookup_cut_row(const BxCutLibrary& library, int32_t process_id, const std::string& material,
                           double thickness, const BxCutOverrideMap* overrides);

BxCutRow interpolate_cut_row(const BxCutRow& thinner, const BxCutRow& thicker, double fraction);

// Library units into mm and mm/min; volts and seconds stay.
void scale_cut_lookup(BxCutLookup& lookup, const BxCutUnitFactors& factors);

}  // namespace bx::plasma
