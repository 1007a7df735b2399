// The module as a host sees it: loaded with every symbol resolved now, its
// entry points found by name, and nothing else in its export table.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "bx_driver.h"

namespace {

// Runs the symbol lister through a shell pipe and keeps the function names from its dynamic table.
// If the pipe can't be opened the set comes back empty, which then fails the comparison with the
// expected names.
std::set<std::string> exported_functions(const std::string& path) {
  std::set<std::string> names;
  const std::string command = std::string(BX_NM) + " -D --defined-only " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    // Each width in the sscanf below is one less than its buffer here, leaving room for the
    // terminating zero.
    char address[64], kind[8], name[400];
    // A line such as "0000000000001139 T bx_driver_name" yields three fields and adds the name. T
    // marks a global function and W a weak symbol; other kinds, such as data, stay out of the set.
    if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && (kind[0] == 'T' || kind[0] == 'W'))
      names.insert(name);
  }
  return names;
}

TEST(DriverModule, LoadsAndNamesItself) {
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call, and
  // RTLD_LOCAL keeps the module's names out of the global scope, so lookups go through the handle.
  void* module = dlopen(TARVIK_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto name = reinterpret_cast<bx_driver_text_fn>(dlsym(module, "bx_driver_name"));
  auto version = reinterpret_cast<bx_driver_text_fn>(dlsym(module, "bx_driver_version"));
  auto core = reinterpret_cast<bx_driver_text_fn>(dlsym(module, "bx_driver_required_core_version"));
  // Stops the test before a null pointer is called below.
  ASSERT_TRUE(name && version && core);
  EXPECT_STREQ(name(), "TARVIK Hardware Driver");
  EXPECT_STREQ(version(), "1.1.0");
  EXPECT_STREQ(core(), "0.18.0");
  // These are only looked up, not called, so no driver starts here.
  for (const char* entry : {"bx_driver_start", "bx_driver_stop", "bx_driver_stop_tp", "bx_driver_on_signal",
                            "bx_driver_on_signal_tp"})
    EXPECT_NE(dlsym(module, entry), nullptr) << entry;
  // Comes last because the function pointers above are valid only while the module stays loaded.
  dlclose(module);
}

TEST(DriverModule, ExportsOnlyItsEntryPoints) {
  const std::set<std::string> expected = {
      "bx_driver_name",
      "bx_driver_version",
      "bx_driver_required_core_version",
      "bx_driver_start",
      "bx_driver_stop",
      "bx_driver_stop_tp",
      "bx_driver_on_signal",
      "bx_driver_on_signal_tp",
      "bx_tarvik_clear_encoder",
      "bx_tarvik_detected_board",
      "bx_tarvik_active_tp",
      "bx_tarvik_scope_read_events",
      "bx_tarvik_discover",
      "bx_tarvik_scope_abi_version",
      "bx_tarvik_scope_request",
      "bx_tarvik_scope_release",
      "bx_tarvik_scope_status",
      "bx_tarvik_scope_read",
      "bx_tarvik_scope_channels_set",
      "bx_tarvik_scope_channel_status",
      "bx_tarvik_scope_channel_read",
      "bx_tarvik_scope_var_read",
      "bx_tarvik_tune_abi_version",
      "bx_tarvik_tune_enable",
      "bx_tarvik_tune_move",
      "bx_tarvik_tune_set_pid",
      "bx_tarvik_tune_cancel",
      "bx_tarvik_tune_status",
      "bx_tarvik_fw_abi_version", "bx_tarvik_fw_begin",     "bx_tarvik_fw_cancel",
      "bx_tarvik_fw_info",        "bx_tarvik_fw_poll",
  };
  // Set equality fails on a missing name as well as an extra one, so a new export must also be
  // listed above; the order there does not matter.
  EXPECT_EQ(exported_functions(TARVIK_DRIVER_PATH), expected);
}

}  // namespace
