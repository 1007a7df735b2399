#pragma once
// A handle against the calls made on it. Every exported function that takes
// a handle holds it with a MachineUse for as long as it runs. A handle that
// is not open (never opened, closed, or with its close begun) is refused
// before anything of it is read, by comparing the pointer with the
// registry's. A close refuses every call that comes after it at once, waits
// for the calls of other threads that began before it (each is short: no
// command waits for motion), and when it runs inside a call of its own
// thread (from a callback) leaves the freeing to that call's return. So a
// handle's memory lives until every call in progress on it has returned.

#include "brennix_sdk.h"

namespace bx::sdk {

class MachineUse {
 public:
  // Holds m when it is open; held() tells.
  explicit MachineUse(BxSdkMachine* m) noexcept;
  ~MachineUse();
  MachineUse(const MachineUse&) = delete;
  MachineUse& operator=(const MachineUse&) = delete;

  bool held() const { return machine_ != nullptr; }
  // How many uses of m the calling thread holds (calls it is inside of).
  static int held_here(const BxSdkMachine* m);

 private:
  BxSdkMachine* machine_ = nullptr;
  MachineUse* outer_ = nullptr;  // the calling thread's enclosing use
};

// The refusal of a call on a handle that is not open: BX_SDK_E_STATE, its
// sentence as the calling thread's last error.
int refuse_handle_not_open(const char* function);

// body() while m is held. A null handle gives BX_SDK_E_ARG without a
// sentence; one that is not open, the refusal above.
template <typename Body>
int with_open_machine(BxSdkMachine* m, const char* function, Body&& body) {
  if (m == nullptr) return BX_SDK_E_ARG;
  const MachineUse use(m);
  if (!use.held()) return refuse_handle_not_open(function);
  return body();
}

}  // namespace bx::sdk
