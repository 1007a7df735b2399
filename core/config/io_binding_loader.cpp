// The catalogue's signal binding rows from "io". The rows replace the old
// list in one step; resolving them to points is left to the catalogue.

#include <cstdio>
#include <exception>

#include "bxcore/settings_loaders.h"
#include "config/loader_support.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

// Starts from the defaults of BxIOBinding and overwrites just the members that are present and of
// the right kind. index is the element's place in "io" and serves only to name it in a report.
BxIOBinding read_binding(const JsonValue& element, size_t index) {
  BxIOBinding row;
  json_member_string(element, "signal", row.signal);
  json_member_string(element, "device", row.device);
  json_member_string(element, "pin", row.pin);
  json_member_string(element, "description", row.description);
  json_member_number(element, "number", row.number);
  // -1 is the accepted way to say that there is no number, so refusal starts at -2. The row
  // survives with -1 and keeps its other members.
  if (row.number < -1) {
    const std::string section = bx::config::element_name("io", index);
    bx::config::print_refusal(
        {"io bindings", section}, "number",
        "= " + std::to_string(row.number) + " refused (must be 0 or more, or -1 for none)",
        "correct the number; the binding \"" + row.signal + "\" is kept without one");
    row.number = -1;
  }
  json_member_bool(element, "enabled", row.enabled);
  json_member_bool(element, "activeLow", row.active_low);
  json_member_bool(element, "log", row.log);
  return row;
}

}  // namespace

bool bxAPI_tp_load_io_bindings_json(const std::string& path, BxTP* tp) {
  if (tp == nullptr || tp->io() == nullptr) return false;
  try {
    const auto document = bx::config::load_settings_document(path, "io bindings");
    if (!document) return false;
    // Rows are gathered here first, so an exception while reading them leaves the catalogue's old
    // list in place.
    std::vector<BxIOBinding> rows;
    if (const JsonValue* io = document->find("io"); io != nullptr && io->is_array()) {
      for (size_t i = 0; i < io->elements.size(); ++i) {
        if (!io->elements[i].is_object()) continue;
        BxIOBinding row = read_binding(io->elements[i], i);
        // A row without a signal name is dropped without a report.
        if (!row.signal.empty()) rows.push_back(std::move(row));
      }
    }
    // Also reached when "io" is absent or not an array: the empty list then replaces the old
    // bindings, and the load counts as successful.
    tp->io()->replace_bindings(std::move(rows));
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bxcore] io bindings not loaded from '%s': %s\n", path.c_str(), e.what());
    return false;
  }
}
