#pragma once
// The two process-wide handlers through which bxcore hands the SDK its trace
// texts (macro prints, script warnings, Modbus reports) and a script's message
// boxes. One pair serves every open machine; each text goes to the machine
// whose core thread produced it.

struct BxSdkMachine;

namespace bx::sdk {

// Installs the handlers when they are not installed yet, then registers the
// machine (and drops its address reservation), all under hook_mutex, so the
// close of the last other machine can never remove the handlers between the
// two.
void install_hooks_and_register(BxSdkMachine* m);
// Removes the handlers when no machine is registered any more.
void remove_hooks_if_unused();

}  // namespace bx::sdk
