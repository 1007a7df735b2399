/*
 * Wraps the loader's handles: a DynamicLibrary owns at most one reference, which close() gives
 * back and a move hands over. open() and open_loaded() drop the reference held before they try the
 * new path, then leave either a handle and an empty error_ or no handle and a reason. The free
 * functions go from an address back to its object or symbol through dladdr().
 */
#include "platform/dynamic_library.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>

#include <utility>

#include "platform/regular_file.h"

namespace bx::platform {

DynamicLibrary::~DynamicLibrary() { close(); }

// The source is left with a null handle, so its destructor does not give back the reference that
// moved here.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this test a self-move would close the very handle it is about to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynamicLibrary::open(const std::string& path) {
  close();
  // The loader's open of a pipe would wait for a writer. A bare name is
  // searched for by the loader itself.
  if (path.find('/') != std::string::npos) {
    const FileRefusal refusal = check_regular_file(path);
    // Other refusals, such as a missing file, go on to dlopen, whose own message then becomes
    // error_.
    if (refusal == FileRefusal::kDirectory || refusal == FileRefusal::kNotRegular) {
      error_ = path + ": " + file_refusal_text(refusal);
      return false;
    }
  }
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* e = dlerror();
    error_ = e != nullptr ? e : ("cannot load " + path);
    return false;
  }
  error_.clear();
  return true;
}

bool DynamicLibrary::open_loaded(const std::string& path) {
  close();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    error_ = e != nullptr ? e : (path + " is not loaded");
    return false;
  }
  error_.clear();
  return true;
}

bool keep_loaded_for_good(const void* address) {
  const std::string path = module_path_of(address);
  // A reference never given back, on an object that is never unloaded.
  return !path.empty() && dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return dlsym(handle_, name);
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

std::string symbol_name_of(const void* address) {
  Dl_info info{};
  // dladdr finds the nearest symbol at or below the address; the comparison turns down an address
  // in the middle of a function.
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != address) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A plain C name does not demangle and is used as it stands.
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  // "ns::run(int)" becomes "ns::run".
  const auto paren = name.find('(');
  if (paren != std::string::npos) name.resize(paren);
  return name;
}

}  // namespace bx::platform
