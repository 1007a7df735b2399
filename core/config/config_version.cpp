// The layout version of a machine file and the two entry points that report
// it, so a caller can refuse a file written by a newer build before it sets a
// machine up from it.

#include "bxcore/config.h"
#include "config/config_store.h"

int json_config_version(const JsonValue& document) {
  if (const JsonValue* v = document.find("config_version"); v != nullptr && v->is_number()) {
    return json_truncate_int(v->number);
  }
  if (const JsonValue* axes = document.find("axes"); axes != nullptr && axes->is_array()) {
    for (const JsonValue& axis : axes->elements) {
      if (axis.find("master_motor") != nullptr) return 2;
    }
  }
  return 1;
}

int bx_config_file_version(const std::string& path) {
  try {
    const auto document = json_load_file(path);
    return document ? json_config_version(*document) : 0;
  } catch (...) {
    return 0;
  }
}

bool bx_config_version_supported(const std::string& path) {
  const int version = bx_config_file_version(path);
  return version == 1 || version == 2;
}
