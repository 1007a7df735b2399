#pragma once
// A machine for script tests: a planner whose per-cycle update a small
// stand-in driver thread calls every millisecond, an interpreter on it, and
// helpers to run Lua text in a script state.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <lua.hpp>

#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "support/eventually.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace bxtest {

inline BxTPConfig script_planner_config() {
  BxTPConfig c;
  c.max_velocity = 500.0;
  c.max_accel = 5000.0;
  c.lookahead_segments = 8;
  return c;
}

// Calls the planner's cycle like the motion driver's stream thread would.
class CycleDriver {
 public:
  explicit CycleDriver(BxTP& tp) : tp_(tp), thread_([this] { run(); }) {}
  ~CycleDriver() {
    stop_.store(true);
    thread_.join();
  }
  CycleDriver(const CycleDriver&) = delete;
  CycleDriver& operator=(const CycleDriver&) = delete;

 private:
  void run() {
    BxMotorOutput out;
    while (!stop_.load()) {
      for (int i = 0; i < 20; ++i) tp_.cycle_update(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  BxTP& tp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ScriptMachine {
  BxTP tp{script_planner_config()};
  BxInterp interp{BxInterpConfig(), &tp};
};

// Runs Lua text in the state; the error message, or "" on success.
inline std::string lua_run(lua_State* L, const std::string& code) {
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
    std::string message = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "(no message)";
    lua_pop(L, 1);
    return message;
  }
  return "";
}

// The value of a Lua expression as text ("nil" for nil).
inline std::string lua_value(lua_State* L, const std::string& expression) {
  const std::string code = "return " + expression;
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string message = std::string("error: ") + lua_tostring(L, -1);
    lua_pop(L, 1);
    return message;
  }
  std::string text = luaL_tolstring(L, -1, nullptr);
  lua_pop(L, 2);
  return text;
}

inline double lua_number(lua_State* L, const std::string& expression) {
  return std::stod(lua_value(L, "tonumber(" + expression + ")"));
}

// A copy of tests/fixtures/scripting (macros, Modules, plc) in a fresh folder.
class ScriptFolder {
 public:
  ScriptFolder() {
    std::filesystem::copy(fixture("scripting"), dir_.path(), std::filesystem::copy_options::recursive);
  }
  std::filesystem::path macros() const { return dir_.path() / "macros"; }
  std::filesystem::path path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The result of a script run started on another thread, waited for as any
// call that must return (a run that never ends ends the test program).
template <typename T>
T finished(std::future<T>& run, int seconds = 60) {
  if constexpr (std::is_void_v<T>) {
    returns_within(seconds, [&] { run.get(); });
  } else {
    std::optional<T> result;
    returns_within(seconds, [&] { result.emplace(run.get()); });
    return std::move(*result);
  }
}

// Lua text that sets the register test/Started to n: the test's sign that
// the script got where it should be stopped.
inline std::string lua_mark_started(int n = 1) {
  return "bx.reg_set(bx.reg_create('test/Started'), " + std::to_string(n) + ")";
}

// Waits until a script marked itself started with n.
inline bool script_started(BxTP& tp, int n = 1) {
  return eventually([&] {
    BxIOPoint* p = tp.io()->find_point_path("test/Started");
    return p != nullptr && p->read() == n;
  });
}

// Moves a file's modification time on by whole seconds, as an edit a moment
// later would.
inline void touch_later(const std::filesystem::path& file, int seconds = 5) {
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::seconds(seconds));
}

}  // namespace bxtest

#include "io/io_catalogue.h"
#include "scripting/bx_module.h"
#include "scripting/script_context.h"

namespace bxtest {

// A script state of either kind on a machine, without an engine or runtime.
class ScriptState {
 public:
  ScriptState(BxInterp* interp, BxTP* tp, BxScriptKind kind) : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    set_script_context(L_, interp, tp, kind);
    open_bx_module(L_, kind == BxScriptKind::plc);
  }
  ~ScriptState() { lua_close(L_); }
  ScriptState(const ScriptState&) = delete;
  ScriptState& operator=(const ScriptState&) = delete;
  lua_State* get() const { return L_; }
  std::string run(const std::string& code) const { return lua_run(L_, code); }
  std::string value(const std::string& expression) const { return lua_value(L_, expression); }

 private:
  lua_State* L_;
};

// True when text contains part (for error texts with a script position).
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A small wiring: device "pendant" with inputs CycleStart and EStopIn and
// outputs WorkLamp and ClampOut; signals "E-Stop" (canonical input) and
// "Clamp" (an output of this machine); the register "shop/Count".
inline void wire_pendant(BxIO& io) {
  const int dev = io.register_device("pendant", "Pendant", false);
  io.register_point(dev, "CycleStart", "cycle start button", kBxIOInput);
  io.register_point(dev, "EStopIn", "E-stop chain", kBxIOInput);
  io.register_point(dev, "WorkLamp", "work lamp", kBxIOOutput);
  io.register_point(dev, "ClampOut", "clamp valve", kBxIOOutput);
  io.reg_create("shop/Count", "parts made", false);
  io.add_binding("E-Stop", "pendant", "EStopIn", "", -1, true, false, false);
  io.add_binding("Clamp", "pendant", "ClampOut", "", -1, true, false, false);
  io.resolve_bindings();
}

// Collects trace lines while it lives ("source W text" / "source I text").
class TraceLog {
 public:
  TraceLog();
  ~TraceLog();
  std::vector<std::string> lines() const;
  bool has(const std::string& line) const;
  int count(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace bxtest
