// Installing the M-code script engine into an interpreter. Each installation
// makes its own engine, owned by the two hooks it puts into that interpreter
// only: a second machine's engine never re-points the first one's hooks, and
// an engine lives exactly as long as hooks (or a call under way) use it.

#include <cstdio>
#include <exception>
#include <memory>

#include "bxcore/scripting_api.h"
#include "scripting/machine_access.h"
#include "scripting/machine_lifetime.h"
#include "scripting/macro_engine.h"
#include "scripting/plc_runtime.h"

void bxAPI_init_lua_mcodes(BxInterp* interp, BxTP* tp, const char* macro_dir, bool allow_debug) {
  if (interp == nullptr) return;
  try {
    std::shared_ptr<BxMacroEngine> engine = BxMacroEngine::create(interp, tp, macro_dir, allow_debug);
    BxMcodeExistsHook exists = [engine](int m) { return engine->has_mcode(m); };
    BxMcodeRunHook run = [engine](int m, double p, double q, double r, double l) {
      // A copy, so the engine outlives this call even if the hooks are
      // replaced while the script runs.
      const std::shared_ptr<BxMacroEngine> keep = engine;
      return keep->run_mcode(m, p, q, r, l);
    };
    bx_install_mcode_hooks(interp, std::move(exists), std::move(run));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[mcode_lua] cannot install the M-code scripts: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[mcode_lua] cannot install the M-code scripts\n");
  }
}

void bx_scripting_forget_machine(BxTP* tp, BxInterp* interp, bool with_hooks) {
  BxPlcRuntime::instance().forget_machine(tp, interp);
  if (interp != nullptr && with_hooks) bx_forget_mcode_hooks(interp);
}
