#pragma once
// Turns the parsed JSON document of a description file into device records.
// Each field follows the rule of its type:
// - integer and unsigned fields take integers (wrapped into 32 bits),
//   floating-point numbers (truncated toward zero, saturated to the field's
//   range) and booleans (1 or 0);
// - number-only fields take the same numbers but refuse booleans;
// - bool fields take only true and false;
// - text fields take strings as they are and numbers as decimal text, and
//   anything else as the default, never failing;
// - list fields must be arrays; a record field or list element that is not an
//   object gives a record of defaults.
// Missing keys and null values give the default; unknown keys are ignored.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "ethercat/ecat_model.h"

namespace bxtarvik {

// A value of the wrong type for its field; it ends the load of the file.
class EcatModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The devices of the document's "Devices" array, in order; an empty list for
// a document that is not an object or has no "Devices". Throws EcatModelError.
std::vector<EcatDevice> readEcatDevices(const nlohmann::json& document);

// The text of object[key]: a string unchanged, a number as the decimal text of
// its 32-bit signed value, fallback for anything else or when absent.
std::string readStringOrNumber(const nlohmann::json& object, const char* key, const std::string& fallback);

}  // namespace bxtarvik
