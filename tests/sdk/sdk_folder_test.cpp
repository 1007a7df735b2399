// Where the SDK looks for drivers: the drivers folder beside the library file
// it was loaded from, wherever that is. A copy of libbrennix_sdk.so is loaded
// by path from a folder of the test's making, with the modules each case
// needs.

#include <gtest/gtest.h>

#include <filesystem>

#include "sdk/sdk_copy.h"
#include "sdk/sdk_fixture.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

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
