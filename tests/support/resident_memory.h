#pragma once
// The peak resident size of this process over a stretch of work, for tests
// that a huge claim in a file costs no memory. Linux: VmHWM of
// /proc/self/status, reset by writing 5 to /proc/self/clear_refs.

namespace bxtest {

class ResidentPeak {
 public:
  // Resets the peak; false when the system does not allow it.
  bool reset();
  // Growth of the peak over the resident size at the reset, in KiB.
  long growthKiB() const;

 private:
  long startKiB_ = 0;
};

}  // namespace bxtest
