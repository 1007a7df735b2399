#pragma once
// Calls that must return at once although a path names a pipe or a device.
// Each runs on a thread of its own and is waited for with a deadline, so a
// call that blocks fails its test instead of hanging the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <utility>

#include "support/fifo.h"

namespace bxtest {

// Runs f on a thread; true when it returned within the seconds given. When
// it did not, rescue (when given) is called until the call returns, and the
// result is false. A call that nothing frees (a device read without end)
// ends the test program, which could not end otherwise.
template <typename F>
bool returns_within(int seconds, F&& f, const std::function<void()>& rescue = {}) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
    done.get();
    return true;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rescue && std::chrono::steady_clock::now() < give_up) {
    rescue();
    if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      done.get();
      return false;
    }
  }
  ADD_FAILURE() << "a call never returned, and nothing can end it: the test program ends here";
  std::fflush(stdout);
  std::_Exit(1);
}

// A rescue for a reader that waits in the pipe at path: a writer comes and
// goes, so the reader sees the end.
inline std::function<void()> free_reader_of(std::filesystem::path fifo) {
  return [fifo = std::move(fifo)] { release_fifo_reader(fifo); };
}

}  // namespace bxtest
