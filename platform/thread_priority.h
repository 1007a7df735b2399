#pragma once
// Thread priority levels of the calling thread. Raising a priority may need
// rights the process lacks; the call then falls back to a nice value or leaves
// the priority as it is, says so once on standard error, and never fails.

namespace bx::platform {

enum class ThreadPriority {
  BelowNormal,
  Normal,
  AboveNormal,
  Highest,
  TimeCritical,
};

// Applies the level to the calling thread. Returns true when the level took
// effect as asked, false when it fell back; callers may ignore the result.
bool set_current_thread_priority(ThreadPriority level);

}  // namespace bx::platform
