#pragma once
// The kernel's id of the calling thread. Unlike std::thread::id it names the
// same thread for every library in the process, and a thread keeps it for its
// whole life (the kernel may give it to a new thread after this one ended).

#include <cstdint>

namespace bx::platform {

// Never 0.
uint32_t current_thread_id();

}  // namespace bx::platform
