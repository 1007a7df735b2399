#pragma once
// The M-code script engine of one interpreter: one Lua state in which the
// scripts m<N>.lua of the macro folder run, called from G-code through the
// interpreter's M-code hooks on its worker thread. A script (or a module it
// required) is loaded again when its file changed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct lua_State;
class BxInterp;
class BxTP;

class BxMacroEngine {
 public:
  // The engine with its Lua state (the state is missing only when Lua has no
  // memory; both hooks then answer false). macro_dir null: "mcodes".
  static std::shared_ptr<BxMacroEngine> create(BxInterp* interp, BxTP* tp, const char* macro_dir,
                                               bool allow_debug);
  ~BxMacroEngine();
  BxMacroEngine(const BxMacroEngine&) = delete;
  BxMacroEngine& operator=(const BxMacroEngine&) = delete;

  // A script m<m>.lua exists in the macro folder (m >= 1).
  bool has_mcode(int m) const;
  // Runs m<m>(p, q, r, l). True when it ran to its end or was stopped by a
  // program stop; false when missing, not loadable, or failed (the reason is
  // then bxAPI_last_macro_error()).
  bool run_mcode(int m, double p, double q, double r, double l);

  const std::string& macro_folder() const { return macro_folder_; }
  // The message of the last failed load of a script file.
  std::string error_text() const;
  lua_State* lua() const { return lua_; }

 private:
  BxMacroEngine(BxInterp* interp, BxTP* tp, std::string macro_folder);
  bool load_script(int m);
  std::string module_stamp(const std::string& name) const;
  void drop_changed_modules();
  void record_modules();
  bool call_script(int m, double p, double q, double r, double l);

  struct CachedScript {
    std::string path;
    int64_t mtime = 0;
  };

  // Guards everything below, the Lua state included. Recursive because a
  // script may run G-code that calls another M-code script on the same thread.
  mutable std::recursive_mutex mutex_;
  lua_State* lua_ = nullptr;
  BxInterp* const interp_;
  BxTP* const tp_;
  const std::string macro_folder_;
  std::unordered_map<int32_t, CachedScript> scripts_;
  std::unordered_map<std::string, std::string> module_stamps_;
  std::string error_text_;
};
