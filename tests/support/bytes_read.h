#pragma once
// How many bytes this process has read so far (files, pipes and sockets),
// for tests that a reader stopped early. Linux: rchar of /proc/self/io.

#include <cstdint>

namespace bxtest {

// 0 when the system does not tell.
uint64_t bytes_read_by_process();

}  // namespace bxtest
