#pragma once
// Small library texts for the plasma tests: one power supply, one process,
// the rows given as JSON text.

#include <string>

#include "support/temp_dir.h"

namespace plasmatest {

// units: the members of the units object, or empty for no units object.
inline std::string library_json(const std::string& id, const std::string& units, const std::string& cuts,
                                int process_id = 12) {
  std::string lib = "{\"id\": \"" + id + "\"";
  if (!units.empty()) lib += ", \"units\": {" + units + "}";
  lib += "}";
  return "{\"schemaVersion\": \"1.0\", \"library\": " + lib +
         ", \"powerSupplies\": [{\"id\": \"ps\", \"processes\": [{\"processId\": " +
         std::to_string(process_id) +
         ", \"name\": \"45A\", \"amperage\": 45, \"plasmaGas\": {\"gas\": \"Air\"}, \"cuts\": [" + cuts +
         "]}]}]}";
}

inline const char* kMetric = "\"length\": \"mm\", \"speed\": \"mm/min\", \"pressure\": \"bar\"";

inline std::string fixture_text(const char* name) {
  return bxtest::read_file(bxtest::fixture(std::string("plasma/") + name));
}

}  // namespace plasmatest
