#pragma once
// The M-code script engine of one interpreter: one Lua state in which the
// scripts m<N>.lua of the macro folder run, called from G-code through the
// interpreter's M-code hooks on its worker thread. A script (or a module it
// required) is loaded again when its file changed. Everything the state runs
// is under the stop hook; a script that ran out of memory leaves a fresh
// state behind (every script and module loads again).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "scripting/script_commands.h"
#include "scripting/script_memory.h"

class BxInterp;
class BxTP;

class BxMacroEngine {
 public:
  // The engine with its Lua state (the state is missing only when Lua has no
  // memory; both hooks then answer false). macro_dir null: "mcodes".
  // memory_limit: what the state may hold (lower only in tests).
  static std::shared_ptr<BxMacroEngine> create(BxInterp* interp, BxTP* tp, const char* macro_dir,
                                               bool allow_debug, size_t memory_limit = kBxScriptMemoryLimit);
  ~BxMacroEngine();
  BxMacroEngine(const BxMacroEngine&) = delete;
  BxMacroEngine& operator=(const BxMacroEngine&) = delete;

  // A script m<m>.lua exists in the macro folder (m >= 1).
  bool has_mcode(int m) const;
  // Runs m<m>(p, q, r, l), loading its file first when needed. True when it
  // ran to its end or was stopped by a program stop (also one that arrived
  // while the script was inside a long library call, or while the file's top
  // level ran); false when missing, not loadable, or failed (the reason is
  // then bxAPI_last_macro_error()).
  bool run_mcode(int m, double p, double q, double r, double l);

  const std::string& macro_folder() const { return macro_folder_; }
  // The message of the last failed load of a script file.
  std::string error_text() const;
  // The state now (another one after a script ran out of memory).
  lua_State* lua() const { return lua_.load(); }

 private:
  BxMacroEngine(BxInterp* interp, BxTP* tp, std::string macro_folder, bool allow_debug, size_t memory_limit);
  lua_State* make_state() const;
  // After a script ran out of memory, once no call is under way.
  void replace_state();
  // False when missing, failed (error_text_ set) or stopped (*stopped).
  bool load_script(int m, bool* stopped);
  std::string module_stamp(const std::string& name) const;
  void drop_changed_modules();
  void record_modules();
  bool call_script(int m, double p, double q, double r, double l);
  // A script that a program stop ended: reported, the planner aborted.
  void report_stopped(int m);
  // After each protected call: a call that failed because a script ran out of
  // memory spends the state.
  void note_outcome(lua_State* L, int status);

  struct CachedScript {
    std::string path;
    int64_t mtime = 0;
  };

  // Guards everything below, the use of the Lua state included. Recursive
  // because a script may run G-code that calls another M-code script on the
  // same thread. Never waited for while holding the interpreter's state lock
  // (run_mcode lets it go first; scripts run without it). The pointer
  // itself is atomic: has_mcode and lua() read it without the lock, which a
  // running script holds.
  mutable std::recursive_mutex mutex_;
  std::atomic<lua_State*> lua_{nullptr};
  BxInterp* const interp_;
  BxTP* const tp_;
  const std::string macro_folder_;
  std::unordered_map<int32_t, CachedScript> scripts_;
  std::unordered_map<std::string, std::string> module_stamps_;
  std::string error_text_;
  const bool allow_debug_;
  const size_t memory_limit_;
  // The commands the state's scripts started (os.execute, io.popen); they end
  // with a stopped script and with the state.
  const std::unique_ptr<BxScriptCommands> commands_ = std::make_unique<BxScriptCommands>();
  // The states' standard streams; closed after the state.
  const std::unique_ptr<BxScriptStreams> streams_ = std::make_unique<BxScriptStreams>();
  int depth_ = 0;             // run_mcode calls under way (nested through G-code)
  bool state_spent_ = false;  // a script ran out of memory: replace the state at depth 0
};
