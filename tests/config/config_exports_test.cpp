// The exported C functions over the process-wide store, as the driver, the
// SDK and the Modbus client call them. Every test uses files of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/config.h"
#include "support/temp_dir.h"

namespace {

// Checks the C configuration calls by their return codes, the caller's buffers and the bytes that
// reach disk. Setters change a document held in memory under its path and getters see those edits
// at once, while the file changes only through a save or a written copy. That memory outlives a
// single test, so tests with real files take their paths from a fresh TempDir. The last test makes
// the same calls from several threads and counts what goes wrong.
TEST(ConfigExports, MissingFileThenSetAndSave) {
  bxtest::TempDir dir;
  const std::string p = (dir.path() / "machine.json").string();
  EXPECT_EQ(bx_config_get_int(p.c_str(), "a", 7), 7);
  EXPECT_EQ(bx_config_array_len(p.c_str(), "axes"), -1);
  // Filled to the last byte, so the checks below show that the default, and then an empty string
  // for a null default, really was copied in along with the -1.
  char buf[16] = "xxxxxxxxxxxxxxx";
  EXPECT_EQ(bx_config_get_string(p.c_str(), "name", buf, sizeof buf, "fallback"), -1);
  EXPECT_STREQ(buf, "fallback");
  EXPECT_EQ(bx_config_get_string(p.c_str(), "name", buf, sizeof buf, nullptr), -1);
  EXPECT_STREQ(buf, "");

  bx_config_set_int(p.c_str(), "a.b", 3);
  bx_config_set_bool(p.c_str(), "flags.on", 42);
  bx_config_set_double(p.c_str(), "tp.v", 0.25);
  bx_config_set_string(p.c_str(), "name", "mill \"one\"");
  bx_config_set_string(p.c_str(), "empty", nullptr);
  // Growing a missing array creates it with empty objects, so removing the second of two leaves
  // the single {} in the saved text.
  bx_config_set_array_len(p.c_str(), "axes", 2);
  EXPECT_EQ(bx_config_remove(p.c_str(), "axes[1]"), 1);
  ASSERT_EQ(bx_config_save(p.c_str()), 0);
  // The exact text pins the saved form: keys sorted rather than in the order they were set,
  // two-space indents, escaped quotes and a closing line feed.
  EXPECT_EQ(bxtest::read_file(p),
            "{\n  \"a\": {\n    \"b\": 3\n  },\n  \"axes\": [\n    {}\n  ],\n  \"empty\": \"\",\n"
            "  \"flags\": {\n    \"on\": true\n  },\n  \"name\": \"mill \\\"one\\\"\",\n"
            "  \"tp\": {\n    \"v\": 0.25\n  }\n}\n");
  // The 42 was stored as true, so it reads back as 1, neither the number given nor the default 7.
  EXPECT_EQ(bx_config_get_bool(p.c_str(), "flags.on", 7), 1);
  EXPECT_EQ(bx_config_get_double(p.c_str(), "tp.v", 0), 0.25);
}

TEST(ConfigExports, StringCopiesAreCutButReportTheFullLength) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"s": "abcdef", "n": 1})").string();
  char buf[4] = {'z', 'z', 'z', 'z'};
  // Four bytes hold three characters and the terminator. A result of 6, not below the buffer size,
  // tells the caller that the copy was cut.
  EXPECT_EQ(bx_config_get_string(p.c_str(), "s", buf, 4, "d"), 6);
  EXPECT_STREQ(buf, "abc");
  char untouched[2] = {'z', 'z'};
  // With size 0 not even a terminator may be written.
  EXPECT_EQ(bx_config_get_string(p.c_str(), "s", untouched, 0, "d"), 6);
  EXPECT_EQ(untouched[0], 'z');
  EXPECT_EQ(bx_config_get_string(p.c_str(), "s", nullptr, 10, "d"), 6);
  // A number is not turned into text: it counts as missing, and the default is cut to the buffer
  // like a found value.
  EXPECT_EQ(bx_config_get_string(p.c_str(), "n", buf, 4, "long default"), -1);
  EXPECT_STREQ(buf, "lon");
}

TEST(ConfigExports, NullArgumentsCountAsEmpty) {
  EXPECT_EQ(bx_config_get_int(nullptr, nullptr, 4), 4);
  // A default comes back as given, not reduced to 0 or 1.
  EXPECT_EQ(bx_config_get_bool(nullptr, "a", 9), 9);
  EXPECT_EQ(bx_config_array_len(nullptr, nullptr), -1);
  bx_config_set_int(nullptr, nullptr, 1);
  EXPECT_EQ(bx_config_remove(nullptr, nullptr), 0);
  EXPECT_EQ(bx_config_save(nullptr), 1);
  // Zero here also shows that the set through null pointers left no unsaved edit behind.
  EXPECT_EQ(bx_config_discard(nullptr), 0);
}

TEST(ConfigExports, DiscardDropsUnsavedChanges) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"a": 1})").string();
  bx_config_set_int(p.c_str(), "a", 2);
  EXPECT_EQ(bx_config_discard(p.c_str()), 1);
  EXPECT_EQ(bx_config_get_int(p.c_str(), "a", 0), 1);
  EXPECT_EQ(bx_config_discard(p.c_str()), 0);
}

// A copy of a configuration with settings of its own is written once, in the
// store's form; a link at its name is replaced and what it named stays as it
// was; a document of that path with unsaved edits is forgotten. What it
// cannot read, or a setting it cannot make, writes nothing.
TEST(ConfigExports, ACopyIsWrittenOnceAndNeverThroughALink) {
  bxtest::TempDir dir;
  const std::string machine_text = "{\n  // the shop's machine\n  \"tarvik\": {\"servoRateHz\": 1000}\n}\n";
  const std::string machine = dir.write("machine.json", machine_text).string();
  const std::string copy = (dir.path() / "copy.json").string();
  // The link starts out naming the machine file, so a write that followed it would change that
  // file's text.
  std::filesystem::create_symlink("machine.json", copy);
  bx_config_set_int(copy.c_str(), "stale", 1);
  const char* const keys[] = {"tarvik.discovery", "tarvik.targetIp"};
  // Values are JSON texts, which is why the address carries its own quotes.
  const char* const values[] = {"true", "\"10.77.0.2\""};
  ASSERT_EQ(bx_config_write_copy(copy.c_str(), machine_text.c_str(), keys, values, 2), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(copy));
  EXPECT_EQ(bxtest::read_file(machine), machine_text);
  EXPECT_EQ(bxtest::read_file(copy),
            "{\n  \"tarvik\": {\n    \"discovery\": true,\n    \"servoRateHz\": 1000,\n    \"targetIp\": "
            "\"10.77.0.2\"\n  }\n}\n");
  EXPECT_EQ(bx_config_get_int(copy.c_str(), "stale", -1), -1) << "the unsaved edit was kept";

  // The first pair is valid and the second is not, so applying settings one by one to the file
  // would show.
  const char* const bad_value[] = {"true", "not json"};
  EXPECT_EQ(bx_config_write_copy(copy.c_str(), machine_text.c_str(), keys, bad_value, 2), 1);
  EXPECT_EQ(bx_config_write_copy(copy.c_str(), "{ oops", keys, values, 2), 1);
  EXPECT_EQ(bx_config_write_copy(copy.c_str(), machine_text.c_str(), nullptr, nullptr, 1), 1);
  // The source text has no targetIp; only the earlier successful copy put it there.
  EXPECT_NE(bxtest::read_file(copy).find("targetIp"), std::string::npos) << "a refused copy wrote";
}

TEST(ConfigExports, LayoutVersionOfFiles) {
  bxtest::TempDir dir;
  struct Case {
    const char* text;
    int version;
    bool supported;
  };
  int n = 0;
  // A stated version wins, even one that is not supported. Without it, an axis with master_motor
  // means 2 and anything else here means 1; text that does not parse gives 0.
  for (const Case& c : {Case{R"({"config_version": 2})", 2, true}, Case{R"({"config_version": 3})", 3, false},
                        Case{R"({"axes": [{"master_motor": 1}]})", 2, true}, Case{R"({"axes": []})", 1, true},
                        Case{R"({"config_version": 0})", 0, false}, Case{"{broken", 0, false}}) {
    const std::string p = dir.write("v" + std::to_string(n++) + ".json", c.text).string();
    EXPECT_EQ(bx_config_file_version(p), c.version) << c.text;
    EXPECT_EQ(bx_config_version_supported(p), c.supported) << c.text;
  }
  EXPECT_EQ(bx_config_file_version((dir.path() / "missing.json").string()), 0);
  EXPECT_FALSE(bx_config_version_supported(""));
}

TEST(ConfigExports, SaveEmptiesTheFileCacheSoTheVersionIsReadAgain) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"config_version": 1})").string();
  // This call puts version 1 in the cache; without it the last check would pass even if a save
  // left the cache alone.
  EXPECT_EQ(bx_config_file_version(p), 1);
  bx_config_set_int(p.c_str(), "config_version", 2);
  ASSERT_EQ(bx_config_save(p.c_str()), 0);
  EXPECT_EQ(bx_config_file_version(p), 2);
}

// Host threads, the driver's threads and the SDK call the store at once, on
// one file and on several; every call sees a whole document.
TEST(ConfigExportsThreads, ConcurrentCallsOnSharedAndSeparateFiles) {
  bxtest::TempDir dir;
  const std::string shared = dir.write("shared.json", R"({"counter": 0, "axes": [{}, {}]})").string();
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and outlives the joined threads.
    threads.emplace_back([&, t] {
      const std::string own = (dir.path() / ("own" + std::to_string(t) + ".json")).string();
      const std::string key = "slot" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        bx_config_set_int(shared.c_str(), key.c_str(), i);
        // Only this thread writes its slot, with rising values, so a smaller number means that
        // another thread's call lost the edit.
        if (bx_config_get_int(shared.c_str(), key.c_str(), -1) < i) failures++;
        if (bx_config_array_len(shared.c_str(), "axes") != 2) failures++;
        bx_config_set_int(own.c_str(), "round", i);
        if (i % 10 == 0 && bx_config_save(own.c_str()) != 0) failures++;
        if (i % 15 == 0 && bx_config_save(shared.c_str()) != 0) failures++;
        (void)bx_config_file_version(shared);
      }
      // The last save inside the loop comes at round 50, so rounds 51 to 59 still need this one.
      if (bx_config_save(own.c_str()) != 0) failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(bx_config_save(shared.c_str()), 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = (dir.path() / ("own" + std::to_string(t) + ".json")).string();
    EXPECT_EQ(bx_config_get_int(own.c_str(), "round", -1), kRounds - 1);
    EXPECT_EQ(bx_config_get_int(shared.c_str(), ("slot" + std::to_string(t)).c_str(), -1), kRounds - 1);
  }
}

}  // namespace
