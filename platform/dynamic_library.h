#pragma once
// Loading shared libraries at run time and finding their exports by name.

#include <string>

namespace bx::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads the library with every symbol resolved now. On failure returns false
  // and error() says why.
  bool open(const std::string& path);
  // Takes one more reference to the library at path only when the process
  // has it loaded already; false (and nothing loaded) otherwise.
  bool open_loaded(const std::string& path);
  void close();
  bool is_open() const { return handle_ != nullptr; }

  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The full path of the shared object (or executable) that holds address, or an
// empty text when it cannot be found.
std::string module_path_of(const void* address);

// Keeps the shared object that holds address loaded for the rest of the
// process, whoever closes it later: for a thread still running its code that
// nobody can wait for. False when it cannot be found.
bool keep_loaded_for_good(const void* address);

// The name of the exported symbol at address, demangled for C++ symbols and
// without its argument list, or an empty text when none is found.
std::string symbol_name_of(const void* address);

}  // namespace bx::platform
