#pragma once
// Whether the other threads of this process still have work in hand. A host
// that steps a machine in simulated time waits for the threads that feed the
// machine to settle before each step, so that what the machine is given does
// not depend on how the system happened to schedule them.

namespace bx::platform {

// True while a thread other than the caller runs, is ready to run or waits
// for a device; false once every other thread sleeps, and when this system
// cannot tell.
bool other_threads_busy();

}  // namespace bx::platform
