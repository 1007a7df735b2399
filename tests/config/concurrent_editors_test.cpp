// Two programs of one machine edit its configuration file, each in its own
// process: whatever order their loads, edits and saves come in, each save
// keeps what the other saved, no save refuses another, and a file that was
// gone a moment keeps every setting it came back with.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "platform/save_rollback.h"
#include "support/acl.h"
#include "support/file_lock_holder.h"
#include "support/other_user.h"
#include "support/step_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A machine file with many settings, as the one that lost them all.
std::string machine_file() {
  std::string text = "{\n  \"config_version\": 2,\n  \"tarvik\": {\n    \"jogSpeed\": 20,\n";
  for (int i = 0; i < 120; ++i)
    text += "    \"setting" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
  return text + "    \"servoRateHz\": 1000\n  }\n}\n";
}

// The steps an editing process runs on its own store.
enum Step { kLoad, kSetX, kSetY, kSetXAgain, kRemoveOld, kSave, kReadBack };

// An editing process: each step is one call (or two) of its store, and the
// answer says what came of it.
std::function<std::string(int)> editor(const std::string& path) {
  return [path](int step) -> std::string {
    static ConfigStore* store = new ConfigStore;
    switch (step) {
      case kLoad:
        return std::to_string(store->get_int(path, "tarvik.setting7", -1));
      case kSetX:
        return store->set_value(path, "tarvik.x", JsonValue::num(1)) ? "set" : "refused";
      case kSetY:
        return store->set_value(path, "tarvik.y", JsonValue::num(2)) ? "set" : "refused";
      case kSetXAgain:
        return store->set_value(path, "tarvik.x", JsonValue::num(3)) ? "set" : "refused";
      case kRemoveOld:
        return std::to_string(store->remove(path, "tarvik.setting0"));
      case kSave: {
        testing::internal::CaptureStderr();
        const int saved = store->save(path);
        const std::string said = testing::internal::GetCapturedStderr();
        return std::to_string(saved) + (said.empty() ? "" : " " + said);
      }
      case kReadBack:
        return std::to_string(store->get_int(path, "tarvik.setting7", -1)) + " " +
               std::to_string(store->get_int(path, "tarvik.jogSpeed", -1));
    }
    return "no such step";
  };
}

// What the file on disk holds at a key, read by a store of its own.
int on_disk(const std::string& path, const std::string& key) {
  ConfigStore store;
  return store.get_int(path, key, -1);
}

// Two processes loaded the file, each edited keys of its own and saved, one
// after the other: the later save wrote its document whole, and the key the
// earlier one saved was gone without a word. Each save now lays its own
// edits over the file as it reads then.
TEST(ConcurrentEditors, EachSaveKeepsWhatTheOtherSaved) {
  struct Case {
    const char* what;
    Step first, second;  // after both loaded, each edits; then the first saves, then the second
    int x, y, setting0;  // expected on disk (-1: not there)
  };
  const Case cases[] = {
      {"different keys", kSetX, kSetY, 1, 2, 0},
      {"one key set by both: the later save's value", kSetX, kSetXAgain, 3, -1, 0},
      {"a key removed by one, another set by the other", kRemoveOld, kSetY, -1, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const std::string path = dir.write("machine.json", machine_file()).string();
    bxtest::StepChild first(editor(path), ::geteuid(), ::getegid());
    bxtest::StepChild second(editor(path), ::geteuid(), ::getegid());
    ASSERT_TRUE(first.ready() && second.ready()) << first.why() << second.why();
    ASSERT_EQ(first.run(kLoad), "7");
    ASSERT_EQ(second.run(kLoad), "7");
    ASSERT_NE(first.run(c.first), "refused");
    ASSERT_NE(second.run(c.second), "refused");
    EXPECT_EQ(first.run(kSave), "0");
    EXPECT_EQ(second.run(kSave), "0");
    EXPECT_EQ(on_disk(path, "tarvik.x"), c.x);
    EXPECT_EQ(on_disk(path, "tarvik.y"), c.y);
    EXPECT_EQ(on_disk(path, "tarvik.setting0"), c.setting0);
    EXPECT_EQ(on_disk(path, "tarvik.setting119"), 119) << "a setting neither touched";
  }
}

// The machine file was gone when a process first used it (moved away a
// moment, restored by removing and copying it, a share mounted late); the
// process set one key, the file came back, and the save wrote that one key
// over all of it. The save lays the key over the file as it is then, and
// the process reads the file's settings once it is back.
TEST(ConcurrentEditors, AFileThatCameBackKeepsEverySetting) {
  enum Step { kSetJog, kSave, kReadBack };
  const std::vector<std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>>> ways = {
      {"removed, then copied back",
       [](const fs::path& file, const fs::path& kept) { fs::copy_file(kept, file); }},
      {"moved away, then moved back",
       [](const fs::path& file, const fs::path& kept) { fs::rename(kept, file); }},
  };
  for (const auto& [what, bring_back] : ways) {
    SCOPED_TRACE(what);
    bxtest::TempDir dir;
    const fs::path file = dir.path() / "machine.json";
    const fs::path kept = dir.write("kept/machine.json", machine_file());
    const std::string path = file.string();
    bxtest::StepChild process(
        [path](int step) -> std::string {
          static ConfigStore* store = new ConfigStore;
          if (step == kSetJog) {
            const int before = store->get_int(path, "tarvik.setting7", -1);
            store->set_value(path, "tarvik.jogSpeed", JsonValue::num(50));
            return std::to_string(before);
          }
          if (step == kSave) return std::to_string(store->save(path));
          return std::to_string(store->get_int(path, "tarvik.setting7", -1)) + " " +
                 std::to_string(store->get_int(path, "tarvik.jogSpeed", -1));
        },
        ::geteuid(), ::getegid());
    ASSERT_TRUE(process.ready()) << process.why();
    ASSERT_EQ(process.run(kSetJog), "-1") << "the file was there";
    bring_back(file, kept);
    EXPECT_EQ(process.run(kReadBack), "7 50") << "the file's settings with the process's own key";
    EXPECT_EQ(process.run(kSave), "0");
    EXPECT_EQ(on_disk(path, "tarvik.jogSpeed"), 50);
    EXPECT_EQ(on_disk(path, "tarvik.setting7"), 7);
    EXPECT_EQ(on_disk(path, "tarvik.servoRateHz"), 1000);
    EXPECT_GT(fs::file_size(file), 2000u);
  }
}

// Two processes saved one file that is rewritten in place (it has a second
// link, or they may write it but cannot give a new file its owner): each
// took its lock for reading, then waited for the one for writing that the
// other's lock for reading kept from it, and after the lock wait both were
// refused "is locked by another process". Saves queue for the file with no
// lock for reading held: both are done, and the file holds both keys.
TEST(ConcurrentEditors, TwoSavesOfAFileRewrittenInPlaceNeverRefuseEachOther) {
  constexpr unsigned kGroupWriter = 65532, kAclWriter = 65531, kShared = 4321;
  struct Saver {
    unsigned uid;
    std::vector<unsigned> groups;
  };
  struct Case {
    const char* what;
    bool second_link;
    Saver first, second;
  };
  const unsigned me = ::geteuid();
  std::vector<Case> cases = {{"a file with a second link", true, {me, {}}, {me, {}}}};
  if (bxtest::running_as_root()) {
    cases.push_back(
        {"a group writer and a user an ACL lets write", false, {kGroupWriter, {kShared}}, {kAclWriter, {}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path folder = dir.path() / "machine";
    fs::create_directories(folder);
    const std::string path = (folder / "machine.json").string();
    dir.write("machine/machine.json", machine_file());
    if (c.second_link) fs::create_hard_link(path, folder / "second-name.json");
    if (bxtest::running_as_root()) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      // Both may keep the old content beside the file, as in the system's temporary folder.
      ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
      ASSERT_EQ(::chown(path.c_str(), 0, kShared), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
      if (!c.second_link && !bxtest::set_acl(path, {{bxtest::kAclUserObj, 6, 0},
                                                    {bxtest::kAclUser, 6, kAclWriter},
                                                    {bxtest::kAclGroupObj, 6, 0},
                                                    {bxtest::kAclMask, 6, 0},
                                                    {bxtest::kAclOther, 4, 0}})) {
        GTEST_SKIP() << "the file system under " << dir.path() << " refuses ACLs";
      }
    }
    bxtest::StepChild first(editor(path), c.first.uid, c.first.uid, c.first.groups);
    bxtest::StepChild second(editor(path), c.second.uid, c.second.uid, c.second.groups);
    ASSERT_TRUE(first.ready() && second.ready()) << first.why() << second.why();
    ASSERT_EQ(first.run(kLoad), "7");
    ASSERT_EQ(second.run(kLoad), "7");
    ASSERT_EQ(first.run(kSetX), "set");
    ASSERT_EQ(second.run(kSetY), "set");
    {
      // A reader holds the file while both saves start, so each finds it
      // held for reading; it lets go once both are under way.
      const bxtest::FileLockHolder reader(path, bxtest::HeldLock::kOpenFileRead, bxtest::unprivileged_uid(),
                                          bxtest::unprivileged_gid());
      ASSERT_TRUE(reader.held()) << reader.why();
      first.start(kSave);
      second.start(kSave);
      // Setting the scene only: the saves are right however late they start.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(reader.let_go());
    }
    EXPECT_EQ(first.answer(), "0");
    EXPECT_EQ(second.answer(), "0");
    EXPECT_EQ(on_disk(path, "tarvik.x"), 1);
    EXPECT_EQ(on_disk(path, "tarvik.y"), 2);
    EXPECT_EQ(on_disk(path, "tarvik.setting119"), 119);
    if (c.second_link) {
      EXPECT_EQ(fs::hard_link_count(path), 2u) << "no longer saved in place";
    }
  }
}

// A save that must write into the file itself waits for a reader only for
// the lock wait, then is refused with the reader named.
TEST(ConcurrentEditors, ASaveRefusedForAReaderNamesIt) {
  bxtest::TempDir dir;
  const std::string path = dir.write("machine.json", machine_file()).string();
  fs::create_hard_link(path, dir.path() / "second-name.json");  // saved in place
  const bxtest::FileLockHolder reader(path, bxtest::HeldLock::kOpenFileRead, bxtest::unprivileged_uid(),
                                      bxtest::unprivileged_gid());
  ASSERT_TRUE(reader.held()) << reader.why();
  struct ShortWait {
    ShortWait() { bx::platform::set_lock_wait(std::chrono::milliseconds(200)); }
    ~ShortWait() { bx::platform::set_lock_wait(std::chrono::seconds(10)); }
  } wait;
  ConfigStore store;
  ASSERT_TRUE(store.set_value(path, "tarvik.x", JsonValue::num(1)));
  testing::internal::CaptureStderr();
  const int saved = store.save(path);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved, 1);
  EXPECT_NE(said.find("is locked by another process - process " + std::to_string(reader.pid())),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("holds it for reading"), std::string::npos) << said;
  EXPECT_EQ(bxtest::read_file(path), machine_file());
  ASSERT_TRUE(reader.let_go());
  EXPECT_EQ(store.save(path), 0) << "the edit was kept";
  EXPECT_EQ(on_disk(path, "tarvik.x"), 1);
}

}  // namespace
