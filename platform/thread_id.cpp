/*
 * Asks the kernel for the calling thread's id once, then answers from a per-thread copy.
 */
#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace bx::platform {

uint32_t current_thread_id() {
  thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

}  // namespace bx::platform
