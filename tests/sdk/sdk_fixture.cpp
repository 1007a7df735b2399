/*
 * Shared helpers for the SDK tests: a temporary machine folder made from the fixture, access to a
 * stub driver's test hooks, polling, and reading errors and messages through the public interface.
 * StubDriver looks each hook up by name on every call and falls back to doing nothing, or to an
 * empty answer, when the hook is not found. The waiting and draining helpers are what the run
 * tests build on.
 */
#include "sdk/sdk_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace sdktest {

std::string drivers_dir() { return std::string(BX_SDK_LIB_DIR) + "/drivers"; }

bool module_loaded(const std::string& name) {
  bx::platform::DynamicLibrary lib;
  return lib.open_loaded(drivers_dir() + "/" + name);
}

// Linux keeps one entry per thread in /proc/self/task. If the folder cannot be opened, the count
// is 0.
int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

MachineFolder::MachineFolder(const std::function<void(std::string&)>& edit) {
  const fs::path source = bxtest::fixture("sdk");
  std::string text = bxtest::read_file(source / "mill.json");
  // The edit works on the text before it is written, so the shared fixture stays unchanged.
  if (edit) edit(text);
  config_ = dir_.write("mill.json", text);
  fs::copy(source / "Macros", dir_.path() / "Macros", fs::copy_options::recursive);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // A failed ASSERT leaves only this function: the text stays unedited, the test is marked as
  // failed, and the caller carries on.
  ASSERT_NE(at, std::string::npos) << "the fixture has no " << from;
  text.replace(at, from.size(), to);
}

StubDriver::StubDriver(const std::string& name) { lib_.open_loaded(drivers_dir() + "/" + name); }

BxTP* StubDriver::planner() const {
  auto f = reinterpret_cast<BxTP* (*)()>(lib_.symbol("stub_planner"));
  return f != nullptr ? f() : nullptr;
}

int StubDriver::signal_count() const {
  auto f = reinterpret_cast<int (*)()>(lib_.symbol("stub_signal_count"));
  return f != nullptr ? f() : 0;
}

std::vector<std::pair<int, uint64_t>> StubDriver::signals() const {
  auto get = reinterpret_cast<int (*)(int, int*, uint64_t*)>(lib_.symbol("stub_signal_get"));
  std::vector<std::pair<int, uint64_t>> out;
  int code = 0;
  uint64_t arg = 0;
  // Reads by index from 0 until the hook returns something other than 1, so no count is needed
  // beforehand.
  for (int i = 0; get != nullptr && get(i, &code, &arg) == 1; ++i) out.emplace_back(code, arg);
  return out;
}

void StubDriver::clear_signals() const {
  auto f = reinterpret_cast<void (*)()>(lib_.symbol("stub_signals_clear"));
  if (f != nullptr) f();
}

void StubDriver::withhold_armed(bool on) const {
  auto f = reinterpret_cast<void (*)(int)>(lib_.symbol("stub_withhold_armed"));
  if (f != nullptr) f(on ? 1 : 0);
}

void StubDriver::hold_signal(int code) const {
  auto f = reinterpret_cast<void (*)(int)>(lib_.symbol("stub_hold_signal"));
  if (f != nullptr) f(code);
}

bool StubDriver::signal_held() const {
  auto f = reinterpret_cast<int (*)()>(lib_.symbol("stub_signal_held"));
  return f != nullptr && f() == 1;
}

void StubDriver::release_signal() const {
  auto f = reinterpret_cast<void (*)()>(lib_.symbol("stub_release_signal"));
  if (f != nullptr) f();
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // deadline. The deadline is checked only between tests and cannot cut short a condition that
  // blocks.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

std::string read_error(BxSdkMachine* m) {
  // The first call, with no buffer, only asks for the length. For a length of 5 the buffer gets 6
  // bytes to hold the terminating zero, and the text is then cut back to 5.
  const int n = bx_sdk_last_error(m, nullptr, 0);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  bx_sdk_last_error(m, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string thread_error() { return read_error(nullptr); }
std::string machine_error(BxSdkMachine* m) { return read_error(m); }

std::vector<Message> drain_messages(BxSdkMachine* m) {
  std::vector<Message> out;
  char buf[1024];
  int level = -1;
  while (bx_sdk_pop_message(m, &level, buf, sizeof buf) == 1) out.push_back(Message{level, buf});
  return out;
}

BxSdkMachine* open_or_fail(const std::string& config, const char* ip) {
  BxSdkMachine* m = nullptr;
  const int rc = bx_sdk_open(config.c_str(), ip, &m);
  // A failed open is recorded without ending the test, so the caller still gets the pointer back,
  // which starts out null.
  EXPECT_EQ(rc, 0) << thread_error();
  return m;
}

}  // namespace sdktest
