#include "scripting/macro_engine.h"

#include <cstdio>
#include <optional>
#include <string>

#include <lua.hpp>

#include "interp/interp.h"
#include "planner/planner.h"
#include "scripting/bx_module.h"
#include "scripting/interp_view.h"
#include "scripting/script_context.h"
#include "scripting/script_files.h"
#include "scripting/script_memory.h"
#include "scripting/script_trace.h"
#include "scripting/script_waits.h"

namespace {

// Ends the planner's external wait on every path that began it.
class ExternalWait {
 public:
  explicit ExternalWait(BxTP* tp) : tp_(tp) {
    if (tp_ != nullptr) tp_->enter_wait();
  }
  ~ExternalWait() {
    if (tp_ != nullptr) tp_->leave_wait();
  }
  ExternalWait(const ExternalWait&) = delete;
  ExternalWait& operator=(const ExternalWait&) = delete;

 private:
  BxTP* tp_;
};

// Gives the interpreter its modal values back however the call is left.
class ModalRestore {
 public:
  explicit ModalRestore(BxInterp* interp) : interp_(interp), saved_(save_modal(interp)) {}
  ~ModalRestore() { restore_modal(interp_, saved_); }
  ModalRestore(const ModalRestore&) = delete;
  ModalRestore& operator=(const ModalRestore&) = delete;

 private:
  BxInterp* interp_;
  BxModalSave saved_;
};

std::string mcode_name(int m) { return "m" + std::to_string(m); }

}  // namespace

BxMacroEngine::BxMacroEngine(BxInterp* interp, BxTP* tp, std::string macro_folder, bool allow_debug,
                             size_t memory_limit)
    : interp_(interp),
      tp_(tp),
      macro_folder_(std::move(macro_folder)),
      allow_debug_(allow_debug),
      memory_limit_(memory_limit) {}

BxMacroEngine::~BxMacroEngine() {
  commands_->end_all();
  close_script_state(lua_.load());
}

std::shared_ptr<BxMacroEngine> BxMacroEngine::create(BxInterp* interp, BxTP* tp, const char* macro_dir,
                                                     bool allow_debug, size_t memory_limit) {
  std::shared_ptr<BxMacroEngine> engine(
      new BxMacroEngine(interp, tp, macro_dir != nullptr ? macro_dir : "mcodes", allow_debug, memory_limit));
  engine->lua_.store(engine->make_state());
  return engine;
}

lua_State* BxMacroEngine::make_state() const {
  lua_State* L = new_script_state(memory_limit_);
  if (L == nullptr) return nullptr;
  luaL_openlibs(L);
  if (!allow_debug_) {
    lua_pushnil(L);
    lua_setglobal(L, "debug");
  }
  set_module_paths(L, {macro_folder_, modules_dir_for(macro_folder_)});
  read_files_through_platform(L);
  keep_stops_uncaught(L);
  keep_finalizers_out(L);
  set_script_context(L, interp_, tp_, BxScriptKind::macro);
  make_script_waits_stoppable(L, commands_.get(), streams_.get());
  open_bx_module(L, false);
  // For the state's whole life: coroutines inherit it from the thread that
  // makes them, and no code the state runs escapes it.
  lua_sethook(L, script_stop_hook, LUA_MASKCOUNT, kBxHookInstructions);
  return L;
}

void BxMacroEngine::replace_state() {
  state_spent_ = false;
  commands_->end_all();
  close_script_state(lua_.exchange(nullptr));
  lua_.store(make_state());
  scripts_.clear();
  module_stamps_.clear();
  macro_trace(
      "a script ran out of memory: the scripts' state was made afresh, and every script and module loads "
      "again at its next call",
      true);
}

std::string BxMacroEngine::error_text() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return error_text_;
}

bool BxMacroEngine::has_mcode(int m) const {
  if (lua_.load() == nullptr || m < 1) return false;
  return !resolve_script_path(macro_folder_ + "/" + mcode_name(m) + ".lua").empty();
}

bool BxMacroEngine::run_mcode(int m, double p, double q, double r, double l) {
  bx_set_last_macro_error("");
  if (m < 1) return false;
  // Scripts run without the interpreter's state lock, which the block that
  // called them holds: each bx function takes it for what it reads or
  // changes, so a host or the PLC that reads the interpreter never waits on
  // a script, not even on one long library call. The lock is taken back
  // once the engine's lock is let go (the engine's lock comes first).
  std::optional<BxStateUnlocked> unlocked;
  if (interp_ != nullptr) unlocked.emplace(interp_->state_lock());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lua_ == nullptr) return false;
  // A state spent by a memory failure is replaced when the outermost call
  // ends: a nested call's state is still in use below it.
  struct Depth {
    BxMacroEngine& engine;
    explicit Depth(BxMacroEngine& e) : engine(e) { ++engine.depth_; }
    ~Depth() {
      if (--engine.depth_ == 0 && engine.state_spent_) engine.replace_state();
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth(*this);
  drop_changed_modules();
  bool stopped = false;
  if (!load_script(m, &stopped)) {
    if (stopped) {
      report_stopped(m);
      return true;
    }
    if (!error_text_.empty()) {
      bx_set_last_macro_error(error_text_);
      macro_trace(error_text_, true);
    }
    return false;
  }
  ExternalWait external_wait(tp_);
  // Motion queued before the call has run; a stop ends the wait (the script
  // then stops at once).
  wait_motion_or_stop(lua_, tp_, 0);
  return call_script(m, p, q, r, l);
}

void BxMacroEngine::report_stopped(int m) {
  macro_trace(mcode_name(m) +
                  " stopped part-way: the program was stopped or the machine disabled - check the machine "
                  "before continuing",
              true);
  commands_->end_all();
  if (tp_ != nullptr) tp_->abort_from_script();
}

void BxMacroEngine::note_outcome(lua_State* L, int status) {
  // A memory error the script caught itself and went on from spends nothing.
  if (take_script_memory_failure(L, status) && status != LUA_OK) state_spent_ = true;
}

bool BxMacroEngine::call_script(int m, double p, double q, double r, double l) {
  lua_State* L = lua_;
  const std::string name = mcode_name(m);
  lua_getglobal(L, name.c_str());
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    const std::string text = name + ".lua defines no function " + name + "(p, q, r, l)";
    bx_set_last_macro_error(text);
    macro_trace(text, true);
    return false;
  }
  lua_pushnumber(L, p);
  lua_pushnumber(L, q);
  lua_pushnumber(L, r);
  lua_pushnumber(L, l);
  {
    ModalRestore restore(interp_);
    const int status = lua_pcall(L, 4, 0, 0);
    record_modules();
    // Also after a call that returned: a stop that came while the script was
    // inside one long library call was never seen by the count hook.
    const bool stopped = script_stop_requested(L);
    note_outcome(L, status);
    if (status == LUA_OK && !stopped) return true;
    if (stopped) {
      if (status != LUA_OK) lua_pop(L, 1);
      report_stopped(m);
      return true;
    }
    const std::string text = script_error_text(L, status, name + ".lua", "unknown Lua error");
    lua_pop(L, 1);
    bx_set_last_macro_error(text);
    macro_trace(name + " failed: " + text, true);
    if (tp_ != nullptr) tp_->abort_from_script();
  }
  return false;
}

bool BxMacroEngine::load_script(int m, bool* stopped) {
  const std::string path = macro_folder_ + "/" + mcode_name(m) + ".lua";
  error_text_.clear();
  const std::string resolved = resolve_script_path(path);
  if (resolved.empty()) return false;
  const auto mtime = file_mtime(resolved);
  if (!mtime) return false;
  const auto cached = scripts_.find(m);
  if (cached != scripts_.end() && cached->second.path == resolved && cached->second.mtime == *mtime) {
    return true;
  }

  lua_State* L = lua_;
  if (load_script_file(L, resolved) != LUA_OK) {
    error_text_ = lua_error_text(L, "cannot load");
    std::fprintf(stderr, "[mcode_lua] Load error m%d: %s\n", m, error_text_.c_str());
    lua_pop(L, 1);
    return false;
  }
  // The file's top level, and the modules it requires, may be stopped like
  // the call; a top level that did not run to its end is run again next time.
  const int status = lua_pcall(L, 0, 0, 0);
  // Whatever the outcome: a module it required stays loaded, and must be
  // dropped once edited.
  record_modules();
  note_outcome(L, status);
  if (script_stop_requested(L)) {
    if (status != LUA_OK) lua_pop(L, 1);
    *stopped = true;
    return false;
  }
  if (status != LUA_OK) {
    error_text_ = script_error_text(L, status, mcode_name(m) + ".lua", "failed to run");
    std::fprintf(stderr, "[mcode_lua] Exec error m%d: %s\n", m, error_text_.c_str());
    lua_pop(L, 1);
    return false;
  }
  // Looked up again: the top level may have run G-code whose scripts changed
  // the cache meanwhile.
  scripts_[m] = CachedScript{resolved, *mtime};
  return true;
}

std::string BxMacroEngine::module_stamp(const std::string& name) const {
  std::string relative = name;
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  std::string resolved = resolve_script_path(macro_folder_ + "/" + relative + ".lua");
  if (resolved.empty())
    resolved = resolve_script_path(modules_dir_for(macro_folder_) + "/" + relative + ".lua");
  if (resolved.empty()) return {};
  const auto mtime = file_mtime(resolved);
  if (!mtime) return {};
  return resolved + "|" + std::to_string(*mtime);
}

void BxMacroEngine::drop_changed_modules() {
  bool changed = false;
  for (const auto& [name, stamp] : module_stamps_) {
    if (module_stamp(name) != stamp) {
      changed = true;
      break;
    }
  }
  if (!changed) return;
  lua_State* L = lua_;
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "loaded");
    if (lua_istable(L, -1)) {
      for (const auto& entry : module_stamps_) {
        lua_pushnil(L);
        lua_setfield(L, -2, entry.first.c_str());
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  module_stamps_.clear();
  scripts_.clear();
}

void BxMacroEngine::record_modules() {
  lua_State* L = lua_;
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "loaded");
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      // Only string keys; lua_tolstring on a number key would confuse lua_next.
      if (lua_type(L, -2) == LUA_TSTRING) {
        size_t len = 0;
        const char* key = lua_tolstring(L, -2, &len);
        std::string name(key, len);
        if (module_stamps_.find(name) == module_stamps_.end()) {
          std::string stamp = module_stamp(name);
          if (!stamp.empty()) module_stamps_.emplace(std::move(name), std::move(stamp));
        }
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
}
