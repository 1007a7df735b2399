#pragma once
// Helpers of the SDK tests: a machine folder made from the mill fixture, the
// test driver modules' stub_ controls, waits with deadlines, and readers of
// the SDK's texts.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brennix_sdk.h"
#include "bxcore/bxcore.h"
#include "platform/dynamic_library.h"
#include "support/temp_dir.h"

namespace sdktest {

// The drivers folder beside the libbrennix_sdk.so of this build.
std::string drivers_dir();
// True when the process has drivers/<name> loaded.
bool module_loaded(const std::string& name);
// Threads of this process (/proc/self/task).
int thread_count();

// A copy of tests/fixtures/sdk (mill.json and its Macros folder) in a fresh
// folder; edit changes the configuration's text before it is written.
class MachineFolder {
 public:
  explicit MachineFolder(const std::function<void(std::string&)>& edit = {});
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string config() const { return config_.string(); }

 private:
  bxtest::TempDir dir_;
  std::filesystem::path config_;
};

// Writes text to path (replacing what is there).
void write_text(const std::filesystem::path& path, const std::string& text);

// Replaces the first occurrence of from in text (the test fails when there is
// none).
void replace_once(std::string& text, const std::string& from, const std::string& to);

// A test driver module that the SDK has loaded, reached through its stub_
// exports.
class StubDriver {
 public:
  explicit StubDriver(const std::string& name = "dryrun_driver.so");
  bool loaded() const { return lib_.is_open(); }
  BxTP* planner() const;
  int signal_count() const;
  // Signals in arrival order as {code, argument}.
  std::vector<std::pair<int, uint64_t>> signals() const;
  void clear_signals() const;
  void withhold_armed(bool on) const;
  // The next signal with code stays in the driver until release_signal.
  void hold_signal(int code) const;
  bool signal_held() const;
  void release_signal() const;

 private:
  bx::platform::DynamicLibrary lib_;
};

// Polls cond until it holds or the deadline passes (generous: sanitizers on
// a busy machine).
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds deadline = std::chrono::seconds(20));

std::string thread_error();                  // bx_sdk_last_error(NULL, ...)
std::string machine_error(BxSdkMachine* m);  // bx_sdk_last_error(m, ...)

struct Message {
  int level;
  std::string text;
};
// Pops every queued message.
std::vector<Message> drain_messages(BxSdkMachine* m);

// Opens folder's machine; the test fails (and null comes back) when it does
// not open.
BxSdkMachine* open_or_fail(const std::string& config, const char* ip = nullptr);

}  // namespace sdktest
