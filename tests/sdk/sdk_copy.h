#pragma once
// A copy of libbrennix_sdk.so in a folder of the test's making, with its own
// drivers folder, loaded by path: the SDK finds its drivers beside the file it
// was loaded from and keeps what it loaded once per process, so a case that
// needs other drivers needs a copy of its own.

#include <filesystem>
#include <string>

#include "brennix_sdk.h"
#include "platform/dynamic_library.h"
#include "support/temp_dir.h"

namespace sdktest {

class SdkCopy {
 public:
  SdkCopy();

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path drivers() const { return dir_.path() / "drivers"; }
  std::string search_module() const { return (drivers() / "tarvik_driver.so").string(); }

  // Puts a module into the copy's drivers folder.
  void add_driver(const std::string& from, const std::string& name);

  // Loads the copy; nothing may be added to its folder afterwards. The copy
  // stays loaded: its process-wide records live as long as the process.
  void load();

  int discover(BxSdkBoard* out, int max, int timeout_ms) { return discover_(out, max, timeout_ms); }
  int open(const std::string& config, const char* ip, BxSdkMachine** out) {
    return open_(config.c_str(), ip, out);
  }
  int open(const std::string& config, BxSdkMachine** out) { return open(config, nullptr, out); }
  void close(BxSdkMachine* m) { close_(m); }
  // Leaves a known sentence as the thread's last error in this copy.
  void fail_something() { discard_(nullptr); }
  std::string error();

 private:
  bxtest::TempDir dir_;
  bx::platform::DynamicLibrary* lib_ = nullptr;  // never closed
  int (*discover_)(BxSdkBoard*, int, int) = nullptr;
  int (*open_)(const char*, const char*, BxSdkMachine**) = nullptr;
  void (*close_)(BxSdkMachine*) = nullptr;
  int (*last_error_)(BxSdkMachine*, char*, int) = nullptr;
  int (*discard_)(const char*) = nullptr;
};

}  // namespace sdktest
