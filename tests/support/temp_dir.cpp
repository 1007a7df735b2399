/*
 * Gives a test a scratch folder that lives as long as its TempDir object, with helpers to find
 * fixtures and read files back.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace bxtest {

TempDir::TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "bxtest";
  for (char& c : stem) {
    // Parameterized tests have slashes in their names, which would otherwise split the folder name
    // into nested folders.
    if (c == '/') c = '_';
  }
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("bx-" + stem + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // Takes the error of a failed removal, which would otherwise be thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  const auto p = path_ / name;
  // Lets name hold subfolders, as in mill/plc.lua.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

std::filesystem::path fixture(const std::string& name) {
  const char* root = std::getenv("BX_FIXTURES");
  std::filesystem::path base = root != nullptr ? root : "tests/fixtures";
  return base / name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace bxtest
