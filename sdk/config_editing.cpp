// Editing a machine configuration without opening a machine: single keys are
// staged, read back (a staged value wins over the file), and saved through
// bxcore's store or discarded. Failures leave their sentence as the calling
// thread's last error.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "brennix_sdk.h"
#include "bxcore/config.h"
#include "sdk/api_edge.h"
#include "sdk/errors.h"
#include "sdk/process_state.h"
#include "sdk/staged_edits.h"
#include "sdk/text_checks.h"

using namespace bx::sdk;

namespace {

int stage_one(const char* function, const char* config_path, const char* key, BxSdkConfigEdit edit) {
  if (!given(config_path) || !given(key)) {
    return set_last_error(nullptr, BX_SDK_E_ARG,
                          std::string(function) + ": config_path and key are required.");
  }
  edit.key = key;
  stage_config_edit(config_path, std::move(edit));
  return BX_SDK_OK;
}

BxSdkConfigEdit number_edit(EditKind kind, double number) {
  BxSdkConfigEdit edit;
  edit.kind = kind;
  edit.number = number;
  return edit;
}

// Whether the store now holds the edit's value at its key. The store takes
// no refused key path (one through a list or section that holds other
// values, say) and changes nothing then; its setters do not say so.
bool store_holds(const char* config_path, const BxSdkConfigEdit& e) {
  const char* key = e.key.c_str();
  switch (e.kind) {
    case EditKind::Double:
      return bx_config_get_double(config_path, key, std::nan("")) == e.number;
    case EditKind::Int:
      return bx_config_get_double(config_path, key, std::nan("")) == saturate_to_int(e.number);
    case EditKind::Bool:
      return bx_config_get_bool(config_path, key, -1) == (e.number != 0.0 ? 1 : 0);
    case EditKind::String: {
      const int len = bx_config_get_string(config_path, key, nullptr, 0, "");
      if (len < 0 || static_cast<size_t>(len) != e.text.size()) return false;
      std::string text(static_cast<size_t>(len) + 1, '\0');
      bx_config_get_string(config_path, key, text.data(), len + 1, "");
      text.resize(static_cast<size_t>(len));
      return text == e.text;
    }
  }
  return false;
}

// Every staged edit of the file into bxcore's document, in staging order.
// The first edit the store did not take, or none.
const BxSdkConfigEdit* apply_edits(const char* config_path, const std::vector<BxSdkConfigEdit>& edits) {
  for (const BxSdkConfigEdit& e : edits) {
    const char* key = e.key.c_str();
    switch (e.kind) {
      case EditKind::Double:
        bx_config_set_double(config_path, key, e.number);
        break;
      case EditKind::Int:
        bx_config_set_int(config_path, key, saturate_to_int(e.number));
        break;
      case EditKind::Bool:
        bx_config_set_bool(config_path, key, e.number != 0.0 ? 1 : 0);
        break;
      case EditKind::String:
        bx_config_set_string(config_path, key, e.text.c_str());
        break;
    }
    if (!store_holds(config_path, e)) return &e;
  }
  return nullptr;
}

}  // namespace

extern "C" {

BX_SDK_API int bx_sdk_config_set_double(const char* config_path, const char* key, double value) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    // The file has no form for it: it would be saved as null and read back
    // as the default.
    if (given(config_path) && given(key) && !std::isfinite(value)) {
      return set_last_error(nullptr, BX_SDK_E_ARG,
                            std::string("bx_sdk_config_set_double: the value for \"") + key +
                                "\" is not a finite number - give a number.");
    }
    return stage_one("bx_sdk_config_set_double", config_path, key, number_edit(EditKind::Double, value));
  });
}

BX_SDK_API int bx_sdk_config_set_int(const char* config_path, const char* key, int value) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    return stage_one("bx_sdk_config_set_int", config_path, key, number_edit(EditKind::Int, value));
  });
}

BX_SDK_API int bx_sdk_config_set_bool(const char* config_path, const char* key, int value) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    return stage_one("bx_sdk_config_set_bool", config_path, key,
                     number_edit(EditKind::Bool, value != 0 ? 1.0 : 0.0));
  });
}

BX_SDK_API int bx_sdk_config_set_string(const char* config_path, const char* key, const char* value) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    BxSdkConfigEdit edit;
    edit.kind = EditKind::String;
    edit.text = value != nullptr ? value : "";
    return stage_one("bx_sdk_config_set_string", config_path, key, std::move(edit));
  });
}

BX_SDK_API double bx_sdk_config_get_double(const char* config_path, const char* key, double def) {
  return api_edge(def, [&] {
    if (!given(config_path) || !given(key)) return def;
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    if (const auto edit = find_staged_edit(config_path, key)) return staged_number(*edit);
    return bx_config_get_double(config_path, key, def);
  });
}

BX_SDK_API int bx_sdk_config_get_int(const char* config_path, const char* key, int def) {
  return api_edge(def, [&] {
    if (!given(config_path) || !given(key)) return def;
    return staged_aware_int(config_path, key, def);
  });
}

BX_SDK_API int bx_sdk_config_get_string(const char* config_path, const char* key, char* buf, int len,
                                        const char* def) {
  return api_edge(-1, [&] {
    if (!given(config_path) || !given(key)) {
      copy_out_string(def != nullptr ? def : "", buf, len);
      return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    if (const auto edit = find_staged_edit(config_path, key))
      return copy_out_string(staged_text(*edit), buf, len);
    return bx_config_get_string(config_path, key, buf, len, def);
  });
}

BX_SDK_API int bx_sdk_config_save(const char* config_path) {
  return api_edge<int>(BX_SDK_E_FILE, [&]() -> int {
    if (!given(config_path))
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_config_save: no config_path.");
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    const std::vector<BxSdkConfigEdit> edits = staged_edits_of(config_path);
    if (const BxSdkConfigEdit* refused = apply_edits(config_path, edits)) {
      // Written without it, the file would hold less than the caller saved.
      bx_config_discard(config_path);
      return set_last_error(nullptr, BX_SDK_E_ARG,
                            "bx_sdk_config_save: the key \"" + refused->key + "\" cannot be set in " +
                                config_path +
                                " (its path is empty, starts with an index, or runs through a list or "
                                "section that holds other values); nothing was written. Discard the edits "
                                "and stage them again under a valid key.");
    }
    if (bx_config_save(config_path) != 0) {
      // The store would keep what was applied as unsaved changes of the file,
      // for every later reader and the next save by anyone; the staged edits
      // stay here for the next try instead.
      bx_config_discard(config_path);
      return set_last_error(nullptr, BX_SDK_E_FILE,
                            std::string("Cannot write the config file: ") + config_path);
    }
    drop_staged_edits(config_path);
    return BX_SDK_OK;
  });
}

BX_SDK_API int bx_sdk_config_discard(const char* config_path) {
  return api_edge<int>(BX_SDK_E_ARG, [&]() -> int {
    if (!given(config_path))
      return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_config_discard: no config_path.");
    drop_staged_edits(config_path);
    return BX_SDK_OK;
  });
}

}  // extern "C"
