// Two programs of one machine edit its configuration file, each in its own
// process: whatever order their loads, edits and saves come in, each save
// keeps what the other saved, no save refuses another, a file that was gone
// a moment keeps every setting it came back with, and an edit of an array
// element lands on the element it was made on or the save is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config/json_value.h"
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

// One array of 40 elements {"i": i, "pgain": 1.5 i}, as a machine file's
// axes or motors.
JsonValue array_element(int i) {
  JsonValue e = JsonValue::object();
  e.members["i"] = JsonValue::num(i);
  e.members["pgain"] = JsonValue::num(1.5 * i);
  return e;
}

std::vector<JsonValue> array_read() {
  std::vector<JsonValue> list;
  for (int i = 0; i < 40; ++i) list.push_back(array_element(i));
  return list;
}

std::string array_file() {
  JsonValue document = JsonValue::object();
  document.members["list"] = JsonValue::array();
  document.members["list"].elements = array_read();
  document.members["other"] = JsonValue::num(1);
  std::string text;
  json_write(document, text, 0);
  return text + "\n";
}

struct ArrayEdit {
  enum Kind { kSet, kResize, kRemove } kind;
  const char* key;
  double value;  // kSet: the number set; kResize: the count
};

// The steps of a process editing the array besides its edits (0, 1, ...).
enum ArrayStep { kArrayLoad = -1, kArraySave = -2 };

std::function<std::string(int)> array_editor(const std::string& path, const std::vector<ArrayEdit>& edits) {
  return [path, edits](int step) -> std::string {
    static ConfigStore* store = new ConfigStore;
    if (step == kArrayLoad) return std::to_string(store->array_len(path, "list"));
    if (step == kArraySave) {
      testing::internal::CaptureStderr();
      const int saved = store->save(path);
      const std::string said = testing::internal::GetCapturedStderr();
      return std::to_string(saved) + (said.empty() ? "" : " " + said);
    }
    const ArrayEdit& e = edits.at(static_cast<size_t>(step));
    switch (e.kind) {
      case ArrayEdit::kSet:
        return store->set_value(path, e.key, JsonValue::num(e.value)) ? "done" : "refused";
      case ArrayEdit::kResize:
        return store->set_array_len(path, e.key, static_cast<int>(e.value)) ? "done" : "refused";
      case ArrayEdit::kRemove:
        return store->remove(path, e.key) == 1 ? "done" : "refused";
    }
    return "no such step";
  };
}

// Element i of the array as read, with a member set.
JsonValue with(int i, const char* member, double value) {
  JsonValue e = i >= 0 ? array_element(i) : JsonValue::object();
  e.members[member] = JsonValue::num(value);
  return e;
}

// The array on one line: [{"i":0,"pgain":0},...].
std::string text_of(const std::vector<JsonValue>& list) {
  JsonValue array = JsonValue::array();
  array.elements = list;
  std::string text, line;
  json_write(array, text, 0);
  for (const char c : text) {
    if (c != '\n' && c != ' ') line += c;
  }
  return line;
}

// Two processes loaded one array and edited it; the second saved, then the
// first saved its edits, made on the array as it was before. The first save
// laid them over the array by position: both removing list[3] removed two
// elements, a gain set on list[10] landed on the element after it, a resize
// cut off what the other had added, and a set on an element the other had
// dropped added nulls up to it. Each edit now lands on the element it was
// made on, wherever the other left it; where that element is gone or
// cannot be told, the save is refused, the file as the other left it, and
// the edits are kept.
TEST(ConcurrentEditors, AnEditByIndexLandsOnTheElementItWasMadeOnOrNowhere) {
  using E = ArrayEdit;
  using List = std::vector<JsonValue>;
  struct Case {
    const char* what;
    std::vector<ArrayEdit> second;  // saves first
    std::vector<ArrayEdit> first;   // made before the second saved; saves last
    // The array the first save leaves, made from the array as read; none:
    // refused.
    std::function<void(List&)> expect;
  };
  const auto erase_i = [](List& list, int i) {
    std::erase_if(list, [i](const JsonValue& e) { return e.find("i") && e.find("i")->number == i; });
  };
  const auto set_i = [](List& list, int i, const char* member, double value) {
    for (JsonValue& e : list) {
      if (e.find("i") && e.find("i")->number == i) e.members[member] = JsonValue::num(value);
    }
  };
  const Case cases[] = {
      {"both remove list[3]: it is removed once",
       {{E::kRemove, "list[3]", 0}},
       {{E::kRemove, "list[3]", 0}},
       [&](List& l) { erase_i(l, 3); }},
      {"one removes list[3], the other sets list[10].pgain: on the element read as [10]",
       {{E::kRemove, "list[3]", 0}},
       {{E::kSet, "list[10].pgain", 999}},
       [&](List& l) {
         erase_i(l, 3);
         set_i(l, 10, "pgain", 999);
       }},
      {"one grows to 45 and sets [44].x, the other grows to 42: what the one grew stays",
       {{E::kResize, "list", 45}, {E::kSet, "list[44].x", 1}},
       {{E::kResize, "list", 42}},
       [](List& l) {
         l.resize(44, JsonValue::object());
         l.push_back(with(-1, "x", 1));
       }},
      {"one shrinks to 3, the other sets list[20].w: refused",
       {{E::kResize, "list", 3}},
       {{E::kSet, "list[20].w", 1}},
       nullptr},
      {"one shrinks to 3, the other sets list[1].w",
       {{E::kResize, "list", 3}},
       {{E::kSet, "list[1].w", 1}},
       [](List& l) {
         l.resize(3);
         l[1].members["w"] = JsonValue::num(1);
       }},
      {"one shrinks to 3, the other removes list[20]: removed once",
       {{E::kResize, "list", 3}},
       {{E::kRemove, "list[20]", 0}},
       [](List& l) { l.resize(3); }},
      {"one shrinks to 3, the other removes list[1]",
       {{E::kResize, "list", 3}},
       {{E::kRemove, "list[1]", 0}},
       [&](List& l) {
         l.resize(3);
         erase_i(l, 1);
       }},
      {"each sets a gain of its own element",
       {{E::kSet, "list[5].pgain", 111}},
       {{E::kSet, "list[6].pgain", 999}},
       [&](List& l) {
         set_i(l, 5, "pgain", 111);
         set_i(l, 6, "pgain", 999);
       }},
      {"one removes list[3], the other list[10]",
       {{E::kRemove, "list[3]", 0}},
       {{E::kRemove, "list[10]", 0}},
       [&](List& l) {
         erase_i(l, 3);
         erase_i(l, 10);
       }},
      {"one removes list[3], the other grows to 42 and sets [41].y: its own new elements",
       {{E::kRemove, "list[3]", 0}},
       {{E::kResize, "list", 42}, {E::kSet, "list[41].y", 1}},
       [&](List& l) {
         erase_i(l, 3);
         l.push_back(JsonValue::object());
         l.push_back(with(-1, "y", 1));
       }},
      {"one grows to 42 and sets [41].x, the other shrinks to 3: what the one added stays",
       {{E::kResize, "list", 42}, {E::kSet, "list[41].x", 1}},
       {{E::kResize, "list", 3}},
       [](List& l) {
         l.resize(3);
         l.push_back(JsonValue::object());
         l.push_back(with(-1, "x", 1));
       }},
      {"both grow to 42 and set [41]: refused, never on the other's element",
       {{E::kResize, "list", 42}, {E::kSet, "list[41].x", 1}},
       {{E::kResize, "list", 42}, {E::kSet, "list[41].y", 1}},
       nullptr},
      {"one removes list[3] and changes the element after it, the other sets list[4].pgain: which of the "
       "two went cannot be told, refused",
       {{E::kRemove, "list[3]", 0}, {E::kSet, "list[3].pgain", 111}},
       {{E::kSet, "list[4].pgain", 999}},
       nullptr},
      {"one removes list[3] and changes list[20], the other sets list[4].pgain and list[21].pgain",
       {{E::kRemove, "list[3]", 0}, {E::kSet, "list[19].pgain", 111}},
       {{E::kSet, "list[4].pgain", 999}, {E::kSet, "list[21].pgain", 999}},
       [&](List& l) {
         erase_i(l, 3);
         set_i(l, 20, "pgain", 111);
         set_i(l, 4, "pgain", 999);
         set_i(l, 21, "pgain", 999);
       }},
      {"one removes list[3] and puts a number in its place, the other sets list[4].pgain: refused",
       {{E::kRemove, "list[3]", 0}, {E::kSet, "list[3]", 7}},
       {{E::kSet, "list[4].pgain", 999}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const std::string path = dir.write("machine.json", array_file()).string();
    bxtest::StepChild first(array_editor(path, c.first), ::geteuid(), ::getegid());
    bxtest::StepChild second(array_editor(path, c.second), ::geteuid(), ::getegid());
    ASSERT_TRUE(first.ready() && second.ready()) << first.why() << second.why();
    ASSERT_EQ(first.run(kArrayLoad), "40");
    ASSERT_EQ(second.run(kArrayLoad), "40");
    for (size_t k = 0; k < c.first.size(); ++k) ASSERT_EQ(first.run(static_cast<int>(k)), "done");
    for (size_t k = 0; k < c.second.size(); ++k) ASSERT_EQ(second.run(static_cast<int>(k)), "done");
    ASSERT_EQ(second.run(kArraySave), "0");
    const std::string between = bxtest::read_file(path);
    const std::string saved = first.run(kArraySave);
    if (!c.expect) {
      EXPECT_EQ(saved.substr(0, 2), "1 ") << saved;
      EXPECT_NE(saved.find("'list'"), std::string::npos) << "the array is not named: " << saved;
      EXPECT_TRUE(bxtest::read_file(path) == between) << "the file changed: " << bxtest::read_file(path);
      EXPECT_EQ(first.run(kArraySave).substr(0, 2), "1 ") << "the edits were not kept";
      continue;
    }
    EXPECT_EQ(saved, "0");
    List expected = array_read();
    c.expect(expected);
    const std::optional<JsonValue> document = json_parse_document(bxtest::read_file(path));
    ASSERT_TRUE(document && document->find("list")) << bxtest::read_file(path);
    EXPECT_EQ(text_of(document->find("list")->elements), text_of(expected));
    EXPECT_EQ(on_disk(path, "other"), 1) << "a setting neither touched";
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
