// Where the SDK looks for drivers: the drivers folder beside the library file
// it was loaded from, wherever that is. A copy of libbrennix_sdk.so is loaded
// by path from a folder of the test's making, with the modules each case
// needs.

#include <gtest/gtest.h>

#include <filesystem>

#include "sdk/sdk_fixture.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

// Loaded copies, kept for the life of the process.
std::vector<bx::platform::DynamicLibrary*>& loaded_copies() {
  static auto* copies = new std::vector<bx::platform::DynamicLibrary*>;
  return *copies;
}

class SdkCopy {
 public:
  SdkCopy() {
    fs::create_directories(dir_.path() / "drivers");
    fs::copy_file(BX_SDK_SO_PATH, dir_.path() / "libbrennix_sdk.so");
  }

  const fs::path& folder() const { return dir_.path(); }

  // Loads the copy; nothing may be added to its folder afterwards. The copy
  // stays loaded: its process-wide records live as long as the process.
  void load() {
    lib_ = new bx::platform::DynamicLibrary;
    loaded_copies().push_back(lib_);
    ASSERT_TRUE(lib_->open((dir_.path() / "libbrennix_sdk.so").string())) << lib_->error();
    open_ = reinterpret_cast<decltype(open_)>(lib_->symbol("bx_sdk_open"));
    close_ = reinterpret_cast<decltype(close_)>(lib_->symbol("bx_sdk_close"));
    last_error_ = reinterpret_cast<decltype(last_error_)>(lib_->symbol("bx_sdk_last_error"));
    ASSERT_TRUE(open_ != nullptr && close_ != nullptr && last_error_ != nullptr);
  }

  int open(const std::string& config, BxSdkMachine** out) { return open_(config.c_str(), nullptr, out); }
  void close(BxSdkMachine* m) { close_(m); }
  std::string error() {
    char buf[1024];
    last_error_(nullptr, buf, sizeof buf);
    return buf;
  }

 private:
  bxtest::TempDir dir_;
  bx::platform::DynamicLibrary* lib_ = nullptr;  // never closed
  int (*open_)(const char*, const char*, BxSdkMachine**) = nullptr;
  void (*close_)(BxSdkMachine*) = nullptr;
  int (*last_error_)(BxSdkMachine*, char*, int) = nullptr;
};

TEST(SdkDriverFolder, DriversComeFromTheFolderBesideTheLoadedLibrary) {
  MachineFolder folder;
  SdkCopy sdk;
  fs::copy_file(drivers_dir() + "/dryrun_driver.so", sdk.folder() / "drivers" / "dryrun_driver.so");
  sdk.load();
  BxSdkMachine* m = nullptr;
  ASSERT_EQ(sdk.open(folder.config(), &m), 0) << sdk.error();
  bx::platform::DynamicLibrary copy_driver;
  EXPECT_TRUE(copy_driver.open_loaded((sdk.folder() / "drivers" / "dryrun_driver.so").string()));
  EXPECT_FALSE(module_loaded("dryrun_driver.so"));
  copy_driver.close();
  sdk.close(m);
}

TEST(SdkDriverFolder, ADriverBesideTheLibraryIsNotLoaded) {
  MachineFolder folder;
  SdkCopy sdk;
  fs::copy_file(drivers_dir() + "/dryrun_driver.so", sdk.folder() / "dryrun_driver.so");
  sdk.load();
  BxSdkMachine* m = nullptr;
  EXPECT_EQ(sdk.open(folder.config(), &m), BX_SDK_E_DRIVER);
  EXPECT_EQ(sdk.error(), "Driver not found: dryrun_driver.so. Put it in the \"drivers\" folder beside libbrennix_sdk.so.");
}

TEST(SdkDriverFolder, AFileThatIsNoModuleNamesTheLoaderText) {
  MachineFolder folder([](std::string& t) { replace_once(t, "dryrun_driver.so", "notes.so"); });
  SdkCopy sdk;
  write_text(sdk.folder() / "drivers" / "notes.so", "not a shared object\n");
  sdk.load();
  BxSdkMachine* m = nullptr;
  EXPECT_EQ(sdk.open(folder.config(), &m), BX_SDK_E_DRIVER);
  const std::string path = (sdk.folder() / "drivers" / "notes.so").string();
  const std::string text = sdk.error();
  EXPECT_EQ(text.rfind("Driver failed to load: " + path + " (", 0), 0u) << text;
  EXPECT_NE(text.find("notes.so"), std::string::npos);
  EXPECT_EQ(text.back(), '.');
  EXPECT_EQ(text.find("A library it depends on"), std::string::npos) << text;
  EXPECT_EQ(text.find("does not match"), std::string::npos) << text;
}

}  // namespace
