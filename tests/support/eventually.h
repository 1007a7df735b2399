#pragma once
// Waiting on a condition another thread makes true, with a limit that holds
// for sanitizer builds on a busy machine: a passing test never waits it out.

#include <chrono>
#include <thread>

namespace bxtest {

template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace bxtest
