/*
 * Builds a private folder holding the SDK library and an empty drivers folder, then loads that
 * library by path and looks up its functions by name. Drivers go in between construction and load,
 * and the calls in the header work only after load has filled the pointers.
 */
#include "sdk/sdk_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace fs = std::filesystem;

namespace sdktest {
namespace {

// Loaded copies, kept for the life of the process.
std::vector<bx::platform::DynamicLibrary*>& loaded_copies() {
  // The vector is allocated and never freed, so no destructor runs at exit and the libraries stay
  // reachable and loaded until the process ends.
  static auto* copies = new std::vector<bx::platform::DynamicLibrary*>;
  return *copies;
}

}  // namespace

SdkCopy::SdkCopy() {
  fs::create_directories(dir_.path() / "drivers");
  fs::copy_file(BX_SDK_SO_PATH, dir_.path() / "libbrennix_sdk.so");
}

void SdkCopy::add_driver(const std::string& from, const std::string& name) {
  fs::copy_file(from, drivers() / name);
}

void SdkCopy::load() {
  lib_ = new bx::platform::DynamicLibrary;
  loaded_copies().push_back(lib_);
  ASSERT_TRUE(lib_->open((dir_.path() / "libbrennix_sdk.so").string())) << lib_->error();
  discover_ = reinterpret_cast<decltype(discover_)>(lib_->symbol("bx_sdk_discover"));
  open_ = reinterpret_cast<decltype(open_)>(lib_->symbol("bx_sdk_open"));
  close_ = reinterpret_cast<decltype(close_)>(lib_->symbol("bx_sdk_close"));
  last_error_ = reinterpret_cast<decltype(last_error_)>(lib_->symbol("bx_sdk_last_error"));
  discard_ = reinterpret_cast<decltype(discard_)>(lib_->symbol("bx_sdk_config_discard"));
  ASSERT_TRUE(discover_ && open_ && close_ && last_error_ && discard_);
}

std::string SdkCopy::error() {
  char buf[1024];
  last_error_(nullptr, buf, sizeof buf);
  return buf;
}

}  // namespace sdktest
