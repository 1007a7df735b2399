#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace bxtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes text to name inside the folder and returns the full path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Full path of a file under tests/fixtures.
std::filesystem::path fixture(const std::string& name);

// The whole content of a file, or an empty text.
std::string read_file(const std::filesystem::path& path);

}  // namespace bxtest
