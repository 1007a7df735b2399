// Lock files: one program per card, the holder named to the others, a refused
// attempt never touching the holder's file, no lock for keys that are not
// IPv4 addresses, and the lock free again once its holder dies.

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/lock_holder.h"
#include "link/controller_lock.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

class ControllerLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", dir_.path().c_str(), 1);
    folder_ = dir_.path() / "Ferrowyn" / "Tarvik" / "locks";
  }
  std::string lockFile(const std::string& key) { return (folder_ / (key + ".lock")).string(); }

  bxtest::TempDir dir_;
  std::filesystem::path folder_;
};

TEST_F(ControllerLockTest, AnotherHolderIsNamedAndItsFileLeftAlone) {
  const std::string key = "192.168.1.50";
  EXPECT_EQ(bxtarvik::lockFilePath(key), lockFile(key));  // folders made on the way
  const std::string content = "cnc.exe (process 4120)\r\n";
  LockHolder holder(lockFile(key), content);
  ASSERT_TRUE(holder.held());

  bxtarvik::ControllerLock lock;
  std::string owner;
  EXPECT_FALSE(lock.acquire(key, &owner));
  EXPECT_EQ(owner, "cnc.exe (process 4120)");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(bxtest::read_file(lockFile(key)), content);
  owner.clear();
  EXPECT_TRUE(bxtarvik::isControllerLocked(key, &owner));
  EXPECT_EQ(owner, "cnc.exe (process 4120)");

  // Once the holder is gone the lock is free and names this process.
  holder.end();
  EXPECT_FALSE(bxtarvik::isControllerLocked(key, nullptr));
  EXPECT_TRUE(lock.acquire(key, &owner));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(bxtest::read_file(lockFile(key)), bxtarvik::lockOwnerText() + "\r\n");
  // Held by this controller, the card is in use for every other handle.
  EXPECT_TRUE(bxtarvik::isControllerLocked(key, &owner));
  EXPECT_EQ(owner, bxtarvik::lockOwnerText());
  lock.release();
  EXPECT_FALSE(bxtarvik::isControllerLocked(key, nullptr));
}

TEST_F(ControllerLockTest, BlankContentNamesAnotherProgram) {
  LockHolder holder(bxtarvik::lockFilePath("10.0.0.7"), "  \r\n");
  ASSERT_TRUE(holder.held());
  bxtarvik::ControllerLock lock;
  std::string owner;
  EXPECT_FALSE(lock.acquire("10.0.0.7", &owner));
  EXPECT_EQ(owner, "another program");
}

TEST_F(ControllerLockTest, AcquireKeepsOrSwitchesItsFile) {
  bxtarvik::ControllerLock lock;
  ASSERT_TRUE(lock.acquire("10.0.0.1", nullptr));
  std::filesystem::remove(lockFile("10.0.0.1"));  // a second acquire must not reopen or rewrite it
  EXPECT_TRUE(lock.acquire("10.0.0.1", nullptr));
  EXPECT_FALSE(std::filesystem::exists(lockFile("10.0.0.1")));
  EXPECT_TRUE(lock.acquire("10.0.0.2", nullptr));
  EXPECT_EQ(lock.key(), "10.0.0.2");
  EXPECT_TRUE(std::filesystem::exists(lockFile("10.0.0.2")));
}

TEST_F(ControllerLockTest, KeysThatAreNotAddressesMakeNoFileAndAreReportedOnce) {
  std::vector<std::string> warnings;
  bxtarvik::ControllerLock lock;
  lock.setWarning([&](const std::string& text) { warnings.push_back(text); });
  for (const std::string key : {"../../etc/passwd", "card.local", "10.0.0.256", "", "1.2.3"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(lock.acquire(key, nullptr));  // the session goes ahead, unlocked
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(bxtarvik::isControllerLocked(key, nullptr));
  }
  EXPECT_TRUE(lock.acquire("card.local", nullptr));
  EXPECT_EQ(warnings.size(), 5u);
  EXPECT_NE(warnings[1].find("'card.local' is not an IPv4 address"), std::string::npos) << warnings[1];
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "etc"));
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(folder_, ec) || std::filesystem::is_empty(folder_));
}

TEST_F(ControllerLockTest, AFolderThatCannotBeMadeIsReportedAndTheSessionGoesAhead) {
  const auto blocker = dir_.write("file-not-folder", "x");
  setenv("ProgramData", blocker.c_str(), 1);
  std::vector<std::string> warnings;
  bxtarvik::ControllerLock lock;
  lock.setWarning([&](const std::string& text) { warnings.push_back(text); });
  EXPECT_TRUE(lock.acquire("10.0.0.3", nullptr));
  EXPECT_TRUE(lock.acquire("10.0.0.3", nullptr));
  EXPECT_FALSE(lock.held());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot be created"), std::string::npos) << warnings[0];
}

TEST(ControllerLockOwner, ExecutableNameAndProcess) {
  const std::string owner = bxtarvik::lockOwnerText();
  EXPECT_EQ(owner, "driver_tests (process " + std::to_string(getpid()) + ")");
}

}  // namespace
}  // namespace drivertest
