#pragma once
// A handle against the calls made on it. Every exported function that takes
// a handle holds it with a MachineUse for as long as it runs. A handle that
// is not open (never opened, closed, or with its close begun) is refused
// before anything of it is read, by comparing the pointer with the
// registry's. A close switches the drives off first, then refuses every call
// that comes after it at once but an E-Stop, waits for the calls of other
// threads that began before it (each is short: no command waits for
// motion), and when it runs inside a call of its own thread (from a
// callback) leaves the freeing to that call's return. An E-Stop that comes
// while the close waits holds the handle too; the close does not wait for
// it, the last of them frees the handle. So a handle's memory lives until
// every call in progress on it has returned.

#include "brennix_sdk.h"

namespace bx::sdk {

class MachineUse {
 public:
  enum WhileClosing { kRefusedWhileClosing, kEvenWhileClosing };

  // Holds m when it is open (or, with kEvenWhileClosing, while its close is
  // under way); held() tells.
  explicit MachineUse(BxSdkMachine* m, WhileClosing closing = kRefusedWhileClosing) noexcept;
  ~MachineUse();
  MachineUse(const MachineUse&) = delete;
  MachineUse& operator=(const MachineUse&) = delete;

  bool held() const { return machine_ != nullptr; }
  // Held while the close was under way already.
  bool machine_closing() const { return in_close_; }
  // How many uses of m the calling thread holds (calls it is inside of).
  static int held_here(const BxSdkMachine* m);

 private:
  BxSdkMachine* machine_ = nullptr;
  MachineUse* outer_ = nullptr;  // the calling thread's enclosing use
  bool in_close_ = false;
};

// The refusal of a call on a handle that is not open: BX_SDK_E_STATE, its
// sentence as the calling thread's last error.
int refuse_handle_not_open(const char* function);

// The refusal of a call on a null handle: BX_SDK_E_ARG, its sentence as the
// calling thread's last error.
int refuse_null_machine(const char* function);

// body() while m is held. A null handle gives the refusal just above; one
// that is not open, the refusal before it.
template <typename Body>
int with_open_machine(BxSdkMachine* m, const char* function, Body&& body) {
  if (m == nullptr) return refuse_null_machine(function);
  const MachineUse use(m);
  if (!use.held()) return refuse_handle_not_open(function);
  return body();
}

}  // namespace bx::sdk
