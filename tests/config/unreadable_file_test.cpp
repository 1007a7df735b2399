// What the store does while a machine file exists but cannot be read: no
// user who may only read the file can make that happen, whatever the
// machine runs as; a read refused for a passing cause is tried again on the
// next call; and the defaults that stood in for the file's settings are
// never saved over it. Edits made meanwhile are laid over the settings once
// the file reads again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "platform/save_rollback.h"
#include "platform/sha256.h"
#include "support/acl.h"
#include "support/file_lock_holder.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kMachine = "{\n  \"a\": {\n    \"x\": 7\n  }\n}\n";
// kMachine with b.y set to 5, as the store writes it.
const std::string kMachineAndEdit = "{\n  \"a\": {\n    \"x\": 7\n  },\n  \"b\": {\n    \"y\": 5\n  }\n}\n";

// A user who may only read the machine file held a lock on it, as any
// reader may: the machine waited 10 s, read defaults, kept reading them
// after the lock was gone, and its next save wrote them over every setting.
// Whoever the machine runs as (root, the file's owner, a member of its
// group, a user its ACL lets write), no lock such a user takes holds up its
// reads, and the save after them keeps every setting.
TEST(ConfigStoreReads, ALockOfAUserWhoMayOnlyReadChangesNothingTheMachineReads) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no second user to hold the lock";
  constexpr unsigned kOwner = 65533, kGroupWriter = 65532, kAclWriter = 65531, kShared = 4321;
  const unsigned reader = 65534;
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "machine";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string path = (folder / "m.json").string();
  struct Machine {
    const char* who;
    unsigned uid;
    std::vector<unsigned> groups;
  };
  const Machine machines[] = {{"root", 0, {}},
                              {"the file's owner", kOwner, {}},
                              {"a member of the file's group", kGroupWriter, {kShared}},
                              {"a user the file's ACL lets write", kAclWriter, {}}};
  const bxtest::HeldLock kinds[] = {bxtest::HeldLock::kFlockExclusive, bxtest::HeldLock::kFlockShared,
                                    bxtest::HeldLock::kRecordRead, bxtest::HeldLock::kOpenFileRead};
  for (const Machine& m : machines) {
    for (const bxtest::HeldLock kind : kinds) {
      SCOPED_TRACE(std::string("the machine runs as ") + m.who + "; uid " + std::to_string(reader) +
                   " holds " + bxtest::held_lock_name(kind));
      fs::remove(path);
      std::ofstream(path, std::ios::binary) << kMachine;
      ASSERT_EQ(::chown(path.c_str(), kOwner, kShared), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
      if (!bxtest::set_acl(path, {{bxtest::kAclUserObj, 6, 0},
                                  {bxtest::kAclUser, 6, kAclWriter},
                                  {bxtest::kAclGroupObj, 6, 0},
                                  {bxtest::kAclMask, 6, 0},
                                  {bxtest::kAclOther, 4, 0}})) {
        GTEST_SKIP() << "the file system under " << dir.path() << " refuses ACLs";
      }
      const bxtest::FileLockHolder holder(path, kind, reader, reader);
      ASSERT_TRUE(holder.held()) << holder.why();
      const auto run = bxtest::run_as(
          m.uid, m.uid,
          [&](std::string& text) {
            ConfigStore store;
            const int before = store.get_int(path, "a.x", -1);
            if (!holder.let_go()) {
              text = "the lock was not let go";
              return false;
            }
            store.set_value(path, "b.y", JsonValue::num(5));
            const int saved = store.save(path);
            text = "read " + std::to_string(before) + " under the lock, saved " + std::to_string(saved) +
                   ", then read " + std::to_string(store.get_int(path, "a.x", -1));
            return true;
          },
          m.groups);
      ASSERT_TRUE(run.ran) << run.text;
      EXPECT_EQ(run.text, "read 7 under the lock, saved 0, then read 7");
      EXPECT_EQ(bxtest::read_file(path), kMachineAndEdit);
    }
  }
}

// Something that keeps a machine file from being read for a while, by a
// user who may write it: a lock held past the wait, or a mark of a save in
// place that names no old content.
struct Cause {
  const char* what;
  // Keeps the file at path from being read; false with why.
  std::function<bool(const std::string& path, std::string& why)> start;
  // Lets the file be read again.
  std::function<void(const std::string& path)> end;
};

// The lock wait shortened for a test, and given back after it.
struct ShortLockWait {
  ShortLockWait() { bx::platform::set_lock_wait(std::chrono::milliseconds(50)); }
  ~ShortLockWait() { bx::platform::set_lock_wait(std::chrono::seconds(10)); }
};

std::vector<Cause> passing_causes(std::shared_ptr<bxtest::FileLockHolder>& holder, unsigned writer,
                                  unsigned group) {
  const auto mark = [writer, group](const std::string& path, bool set) {
    // A mark in the form a save leaves, naming old content that is nowhere.
    const std::string text = "old 4 " + bx::platform::sha256_hex("gone") + "\nnew 4 " +
                             bx::platform::sha256_hex("else") + "\nname " + bx::platform::sha256_hex("none") +
                             "\nfolder /nowhere";
    return bxtest::run_as(
        writer, writer,
        [&](std::string& why) {
          const int done =
              set ? ::setxattr(path.c_str(), bx::platform::kRollbackMark, text.data(), text.size(), 0)
                  : ::removexattr(path.c_str(), bx::platform::kRollbackMark);
          if (done != 0) why = std::string("cannot ") + (set ? "set" : "remove") + " the mark";
          return done == 0;
        },
        writer == ::geteuid() ? std::vector<unsigned>{} : std::vector<unsigned>{group});
  };
  return {
      {"a lock another process holds for writing, longer than the machine waits",
       [&holder](const std::string& path, std::string& why) {
         holder = std::make_shared<bxtest::FileLockHolder>(path, bxtest::HeldLock::kOpenFileWrite,
                                                           ::geteuid(), ::getegid());
         why = holder->why();
         return holder->held();
       },
       [&holder](const std::string&) { holder->let_go(); }},
      {"a mark a user who may write the file set, naming no old content",
       [mark](const std::string& path, std::string& why) {
         const bxtest::UnprivilegedRun run = mark(path, true);
         why = run.text;
         return run.ran && run.result;
       },
       [mark](const std::string& path) { mark(path, false); }},
  };
}

class UnreadableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("m.json", kMachine).string();
    if (bxtest::running_as_root()) {
      // Root's file; a member of its group may write it, not the folder.
      ASSERT_EQ(::chown(path_.c_str(), 0, kShared), 0);
      ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
    }
  }

  std::string said(const std::function<void()>& calls) {
    testing::internal::CaptureStderr();
    calls();
    return testing::internal::GetCapturedStderr();
  }

  static constexpr unsigned kShared = 4321;
  const unsigned writer_ = bxtest::running_as_root() ? 65534 : ::geteuid();
  bxtest::TempDir dir_;
  std::string path_;
  ShortLockWait wait_;
  std::shared_ptr<bxtest::FileLockHolder> holder_;
};

// The read refused, the store read defaults and kept them: every later call
// gave the defaults, though the file could be read again.
TEST_F(UnreadableFileTest, AReadRefusedForAPassingCauseIsTriedAgainOnTheNextCall) {
  for (const Cause& cause : passing_causes(holder_, writer_, kShared)) {
    SCOPED_TRACE(cause.what);
    ConfigStore store;
    std::string why;
    ASSERT_TRUE(cause.start(path_, why)) << why;
    const std::string report = said([&] { EXPECT_EQ(store.get_int(path_, "a.x", -1), -1); });
    EXPECT_NE(report.find(path_), std::string::npos) << report;
    // Said once, not on every call that finds it so again.
    EXPECT_EQ(said([&] { EXPECT_EQ(store.get_int(path_, "a.x", -1), -1); }), "");
    cause.end(path_);
    EXPECT_EQ(store.get_int(path_, "a.x", -1), 7);
    EXPECT_EQ(bxtest::read_file(path_), kMachine);
  }
}

// Settings set while the file could not be read were saved over it once it
// could: the defaults that stood in for its settings replaced them all. Such
// a save is refused with why, the file unchanged; once the file reads, the
// edits are laid over its settings, and the save keeps every one.
TEST_F(UnreadableFileTest, DefaultsThatStoodInForTheFileAreNeverSavedOverIt) {
  for (const Cause& cause : passing_causes(holder_, writer_, kShared)) {
    SCOPED_TRACE(cause.what);
    ConfigStore store;
    std::string why;
    ASSERT_TRUE(cause.start(path_, why)) << why;
    EXPECT_EQ(store.get_int(path_, "a.x", -1), -1);
    ASSERT_TRUE(store.set_value(path_, "b.y", JsonValue::num(5)));
    int saved = 0;
    const std::string refusal = said([&] { saved = store.save(path_); });
    EXPECT_EQ(saved, 1) << "saved over a file whose settings were never read";
    EXPECT_EQ(refusal.rfind("bxcore: not saving", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(path_), std::string::npos) << refusal;
    EXPECT_EQ(bxtest::read_file(path_), kMachine);
    cause.end(path_);
    EXPECT_EQ(store.get_int(path_, "a.x", -1), 7);
    EXPECT_EQ(store.save(path_), 0);
    EXPECT_EQ(bxtest::read_file(path_), kMachineAndEdit);
    EXPECT_EQ(store.get_int(path_, "b.y", -1), 5);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << kMachine;
  }
}

}  // namespace
