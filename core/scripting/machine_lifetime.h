#pragma once
// Called by whoever destroys a planner or an interpreter, before it does: the
// PLC runtime using either stops and forgets it (a later reload is refused
// instead of running on freed memory), and M-code hooks kept beside the
// interpreter are released. Either argument may be null.

class BxInterp;
class BxTP;

// with_hooks false leaves the hooks to an interpreter whose worker still
// runs a script (they go with it).
void bx_scripting_forget_machine(BxTP* tp, BxInterp* interp, bool with_hooks = true);
