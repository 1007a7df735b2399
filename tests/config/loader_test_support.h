#pragma once
// A temporary folder for machine files and a capture of standard error, so
// loader tests can check both what was loaded and the lines printed.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace bxtest {

class LoaderTest : public ::testing::Test {
 protected:
  // Writes a machine file with a fresh name (the document cache keys on
  // the path) and returns its path.
  std::string machine_file(const std::string& text) {
    return dir_.write("machine" + std::to_string(++files_) + ".json", text).string();
  }

  void capture() { ::testing::internal::CaptureStderr(); }
  std::string captured() { return ::testing::internal::GetCapturedStderr(); }

  TempDir dir_;
  int files_ = 0;
};

// The shipped example machine, reached from the fixtures folder.
inline std::string example_machine_path() { return fixture("../../examples/machine.json").string(); }

}  // namespace bxtest
