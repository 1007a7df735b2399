// A save must never cost the machinist the file: refused and failed saves
// leave the old file byte for byte, and keep the edits for another try.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "platform/atomic_file.h"
#include "platform/save_rollback.h"
#include "support/cut_short_save.h"
#include "support/fifo.h"
#include "support/file_lock_holder.h"
#include "support/other_user.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool has_temp_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}

class ConfigSaveTest : public ::testing::Test {
 protected:
  bxtest::TempDir dir_;
  ConfigStore store_;
};

TEST_F(ConfigSaveTest, AFileThatDoesNotParseIsNeverSavedOver) {
  int n = 0;
  for (const std::string broken : {"{ \"a\": 1,, }", "\xEF\xBB\xBF{\"a\": 1}", "[1, 2]", "not json at all"}) {
    const std::string p = dir_.write("broken" + std::to_string(n++) + ".json", broken).string();
    EXPECT_EQ(store_.get_int(p, "a", 5), 5);
    EXPECT_EQ(store_.save(p), 1) << broken;
    store_.set_value(p, "b", JsonValue::num(2));
    EXPECT_EQ(store_.save(p), 1) << broken;
    EXPECT_EQ(bxtest::read_file(p), broken);
  }
}

TEST_F(ConfigSaveTest, EditsOnAnUnreadableFileAreKeptUntilTheFileIsGoneOrFixed) {
  const std::string p = dir_.write("m.json", "{ oops").string();
  store_.set_value(p, "b", JsonValue::num(2));
  EXPECT_EQ(store_.save(p), 1);
  fs::remove(p);
  EXPECT_EQ(store_.save(p), 0);
  EXPECT_EQ(bxtest::read_file(p), "{\n  \"b\": 2\n}\n");

  const std::string q = dir_.write("q.json", "{ oops").string();
  store_.set_value(q, "c", JsonValue::num(3));
  dir_.write("q.json", "{\"fixed\": true}");
  EXPECT_EQ(store_.save(q), 0) << "the file on disk reads again, so pending edits may go over it";
  EXPECT_EQ(bxtest::read_file(q), "{\n  \"c\": 3,\n  \"fixed\": true\n}\n")
      << "the edits made while it did not parse are laid over its settings, which stay";
}

TEST_F(ConfigSaveTest, AWriteThatFailsLeavesTheOldFileAndKeepsTheEdits) {
  const std::string original = "{\n  \"keep\": 1\n}\n";
  const std::string p = dir_.write("m.json", original).string();
  store_.set_value(p, "big", JsonValue::string(std::string(100000, 'x')));

  // A file-size limit makes the write of the new content fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const int result = store_.save(p);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(bxtest::read_file(p), original);
  EXPECT_FALSE(has_temp_files(dir_.path()));
  EXPECT_EQ(store_.get_int(p, "keep", 0), 1);
  EXPECT_EQ(store_.get_string(p, "big").value_or("").size(), 100000u) << "edits kept for another try";
  EXPECT_EQ(store_.save(p), 0);
  EXPECT_NE(bxtest::read_file(p).find("xxxx"), std::string::npos);
}

TEST_F(ConfigSaveTest, ARenameThatFailsLeavesNoTrace) {
  const fs::path p = dir_.path() / "m.json";
  fs::create_directories(p / "inside");  // a folder where the file should be
  store_.set_value(p.string(), "a", JsonValue::num(1));
  EXPECT_EQ(store_.save(p.string()), 1);
  EXPECT_TRUE(fs::is_directory(p / "inside"));
  EXPECT_FALSE(has_temp_files(dir_.path()));
  EXPECT_EQ(store_.save((dir_.path() / "missing-folder" / "m.json").string()), 1);
  EXPECT_EQ(store_.save(""), 1);
}

TEST_F(ConfigSaveTest, ALinkIsFollowedAndStaysALink) {
  fs::create_directories(dir_.path() / "real");
  const fs::path target = dir_.write("real/machine.json", "{\"a\": 1}");
  const fs::path link = dir_.path() / "current.json";
  fs::create_symlink(fs::path("real") / "machine.json", link);
  store_.set_value(link.string(), "a", JsonValue::num(2));
  ASSERT_EQ(store_.save(link.string()), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(bxtest::read_file(target), "{\n  \"a\": 2\n}\n");
  EXPECT_FALSE(has_temp_files(dir_.path() / "real"));
}

TEST_F(ConfigSaveTest, PermissionsOfTheOldFileAreKept) {
  const fs::path p = dir_.write("m.json", "{}");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  store_.set_value(p.string(), "a", JsonValue::num(2));
  ASSERT_EQ(store_.save(p.string()), 0);
  EXPECT_EQ(fs::status(p).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A document longer than the reader takes was saved, and the next process
// read defaults: it is refused now, the file as it was and the edits kept.
TEST_F(ConfigSaveTest, ADocumentItsReaderWouldRefuseIsNotSaved) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no threads here, and writing 64 MiB a byte at a time takes half a minute under "
                  "ThreadSanitizer; the other builds run it";
#endif
  const std::string original = "{\n  \"keep\": 1\n}\n";
  JsonValue frame = JsonValue::object();
  frame.members["big"] = JsonValue::string("");
  frame.members["keep"] = JsonValue::num(1);
  std::string framed;
  ASSERT_TRUE(json_write(frame, framed, 0));
  const size_t room = kJsonMaxFileBytes - framed.size() - 1;  // the save adds a line feed
  struct Case {
    const char* what;
    size_t text_bytes;
    bool saved;
  };
  for (const Case& c : {Case{"one byte over", room + 1, false}, Case{"at the limit", room, true}}) {
    SCOPED_TRACE(c.what);
    const std::string p = dir_.write("m.json", original).string();
    ASSERT_TRUE(store_.set_value(p, "big", JsonValue::string(std::string(c.text_bytes, 'x'))));
    testing::internal::CaptureStderr();
    const int result = store_.save(p);
    const std::string said = testing::internal::GetCapturedStderr();
    if (!c.saved) {
      EXPECT_EQ(result, 1);
      // Compared as a flag: a failure would print 64 MiB.
      EXPECT_TRUE(bxtest::read_file(p) == original) << "the old file is not whole";
      EXPECT_NE(said.find("larger than the 64 MiB"), std::string::npos) << said.substr(0, 400);
      EXPECT_EQ(store_.get_string(p, "big").value_or("").size(), c.text_bytes) << "the edits are kept";
      EXPECT_EQ(store_.discard(p), 1);
      EXPECT_FALSE(has_temp_files(dir_.path()));
      continue;
    }
    ASSERT_EQ(result, 0) << said;
    EXPECT_EQ(std::filesystem::file_size(p), kJsonMaxFileBytes);
    std::string back;
    EXPECT_TRUE(json_read_file(p, back)) << "the reader takes what was saved";
  }
}

// The store's saves keep the file's owner and mode; over a file the caller
// may not write they give 1, the file stays as it was and the edits are kept.
TEST_F(ConfigSaveTest, AFileKeepsItsOwnerAndAWriteProtectedOneIsNotSavedOver) {
  const fs::path folder = dir_.path() / "shared";
  fs::create_directories(folder);
  const std::string p = (folder / "m.json").string();
  if (bxtest::running_as_root()) {
    dir_.write("shared/m.json", "{\"a\": 1}");
    ASSERT_EQ(::chown(p.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(store_.set_value(p, "a", JsonValue::num(2)));
    ASSERT_EQ(store_.save(p), 0);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "root's save gave the file to root";
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::chown(folder.c_str(), bxtest::unprivileged_uid(), bxtest::unprivileged_gid()), 0);
  }
  const std::string protected_text = "{\"a\": 1}";
  dir_.write("shared/m.json", protected_text);
  ASSERT_EQ(::chown(p.c_str(), bxtest::unprivileged_uid(), bxtest::unprivileged_gid()), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  const auto run = bxtest::run_unprivileged([&](std::string& text) {
    ConfigStore store;
    store.set_value(p, "a", JsonValue::num(3));
    const int result = store.save(p);
    text = std::to_string(result) + ", a = " + std::to_string(store.get_int(p, "a", 0));
    return result == 0;
  });
  ASSERT_TRUE(run.ran) << run.text;
  EXPECT_FALSE(run.result) << "saved over a write-protected file";
  EXPECT_EQ(run.text, "1, a = 3") << "the save fails and keeps the edit";
  EXPECT_EQ(bxtest::read_file(p), protected_text);
}

TEST_F(ConfigSaveTest, DiscardTakesBackWhatAFailedSaveKept) {
  const std::string p = dir_.write("m.json", "{\"a\": 1, \"list\": [1, 2]}").string();
  const std::string q = dir_.write("q.json", "{\"b\": 1}").string();
  store_.set_value(p, "a", JsonValue::num(2));
  store_.set_value(p, "new", JsonValue::num(3));
  store_.remove(p, "list[0]");
  store_.set_value(q, "b", JsonValue::num(9));
  dir_.write("m.json", "{\"a\": 5, \"list\": [1, 2]}");  // changed on disk meanwhile
  EXPECT_EQ(store_.get_int(p, "a", 0), 2) << "unsaved changes win over the file";

  EXPECT_EQ(store_.discard(p), 1);
  EXPECT_EQ(store_.get_int(p, "a", 0), 5) << "the next call reads the file";
  EXPECT_EQ(store_.get_int(p, "new", -1), -1);
  EXPECT_EQ(store_.array_len(p, "list"), 2);
  EXPECT_EQ(store_.get_int(q, "b", 0), 9) << "other files keep their changes";
  EXPECT_EQ(store_.discard(p), 0) << "nothing left to drop";
  EXPECT_EQ(store_.discard(dir_.path().string() + "/never-used.json"), 0);

  // After a save that could not write, nothing set before it reaches a later save.
  const std::string r = dir_.write("r.json", "{ oops").string();
  store_.set_value(r, "c", JsonValue::num(3));
  EXPECT_EQ(store_.save(r), 1);
  EXPECT_EQ(store_.discard(r), 1);
  dir_.write("r.json", "{\"fixed\": 1}");
  EXPECT_EQ(store_.get_int(r, "c", -1), -1);
  ASSERT_EQ(store_.save(r), 0);
  EXPECT_EQ(bxtest::read_file(r), "{\n  \"fixed\": 1\n}\n");
}

// A discard and a new edit that come while a save writes (here from the
// save's own pause, with no lock of the store held) leave the new edit
// unsaved, though its document was made afresh.
TEST_F(ConfigSaveTest, AnEditAfterADiscardDuringASaveStaysUnsaved) {
  const std::string p = dir_.write("m.json", "{\"a\": 1}").string();
  ASSERT_TRUE(store_.set_value(p, "b", JsonValue::num(1)));
  int writes = 0;
  store_.set_after_write([&] {
    if (writes++ > 0) return;
    EXPECT_EQ(store_.discard(p), 1);
    EXPECT_TRUE(store_.set_value(p, "b", JsonValue::num(2)));
  });
  ASSERT_EQ(store_.save(p), 0);
  EXPECT_EQ(bxtest::read_file(p), "{\n  \"a\": 1,\n  \"b\": 1\n}\n") << "the save wrote what it took";
  EXPECT_EQ(store_.get_int(p, "b", 0), 2) << "the edit made during the save is kept";
  ASSERT_EQ(store_.save(p), 0);
  EXPECT_EQ(bxtest::read_file(p), "{\n  \"a\": 1,\n  \"b\": 2\n}\n") << "and a later save writes it";
  EXPECT_EQ(store_.discard(p), 0) << "nothing unsaved is left";
}

// An edit made while a save wrote stays for the next save, made on what
// this process saw with the written edits in it (their numbers as the file
// holds them): another process that removes an element before it
// meanwhile does not move it onto another, nor make it unknown.
TEST_F(ConfigSaveTest, AnEditByIndexMadeDuringASaveLandsOnItsElementAtTheNext) {
  const std::string p =
      dir_.write("m.json", R"({"list": [{"i": 0}, {"i": 1}, {"i": 2}, {"i": 3}]})").string();
  ASSERT_TRUE(store_.set_value(p, "list[3].x", JsonValue::num(0.1234567890123)));
  int writes = 0;
  store_.set_after_write([&] {
    if (writes++ == 0) {
      EXPECT_TRUE(store_.set_value(p, "list[3].y", JsonValue::num(2)));
    }
  });
  ASSERT_EQ(store_.save(p), 0);
  ConfigStore other;
  ASSERT_EQ(other.remove(p, "list[0]"), 1);
  ASSERT_EQ(other.save(p), 0);
  ASSERT_EQ(store_.save(p), 0);
  EXPECT_EQ(other.get_int(p, "list[2].i", -1), 3);
  EXPECT_EQ(other.get_int(p, "list[2].y", -1), 2) << bxtest::read_file(p);
  EXPECT_EQ(other.array_len(p, "list"), 3);
}

// A refused save said the file was unchanged twice ("...; it is unchanged;
// the file is unchanged and the edits are kept"), and named the file twice
// ("not saving P - cannot replace P: ..."). Each fact is said once.
TEST_F(ConfigSaveTest, ARefusedSaveSaysEachFactOnce) {
  struct WaitRestored {
    ~WaitRestored() { bx::platform::set_lock_wait(std::chrono::seconds(10)); }
  } restored;
  bx::platform::set_lock_wait(std::chrono::milliseconds(100));
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Cause {
    const char* what;
    std::string text;  // the file's content
    bool locked;       // another process holds it for writing, longer than the save waits
    bool folder;       // a folder, not a file, at the name
  };
  const Cause causes[] = {{"another process holds it for writing", "{\"a\": 1}", true, false},
                          {"it does not parse", "{ oops", false, false},
                          {"a folder at its name", "", false, true}};
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.what);
    const std::string p = (dir_.path() / c.what).string();
    if (c.folder) {
      fs::create_directory(p);
    } else {
      dir_.write(c.what, c.text);
    }
    ConfigStore store;
    testing::internal::CaptureStderr();
    store.get_int(p, "a", 0);  // read before the lock is taken
    std::unique_ptr<bxtest::FileLockHolder> holder;
    if (c.locked) {
      holder = std::make_unique<bxtest::FileLockHolder>(p, bxtest::HeldLock::kOpenFileWrite, ::geteuid(),
                                                        ::getegid());
      ASSERT_TRUE(holder->held()) << holder->why();
    }
    store.set_value(p, "b", JsonValue::num(2));
    const int saved = store.save(p);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved, 1);
    const size_t from = said.find("bxcore: not saving");
    ASSERT_NE(from, std::string::npos) << said;
    const std::string refusal = said.substr(from, said.find('\n', from) - from);
    EXPECT_EQ(count(refusal, p), 1u) << refusal;
    EXPECT_EQ(count(said, p + " is locked"), c.locked ? 1u : 0u) << said;
    EXPECT_EQ(count(said, "unchanged"), 1u) << said;
    EXPECT_EQ(count(said, "edits are kept"), 1u) << said;
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(p));
    } else {
      EXPECT_EQ(bxtest::read_file(p), c.text);
    }
  }
}

// A process read the file, another removed it, and the process's save
// wrote its own edits alone as a new file without a word. It says so, and
// what it wrote; an edit of an element of an array the file held is not
// laid over nothing.
TEST_F(ConfigSaveTest, ASaveOfAFileRemovedSinceItWasReadSaysSo) {
  const std::string text = "{\"axes\": [{\"v\": 1}, {\"v\": 2}], \"tp\": {\"a\": 1}}";
  const std::string p = dir_.write("m.json", text).string();
  ASSERT_EQ(store_.get_int(p, "tp.a", 0), 1);
  ASSERT_TRUE(store_.set_value(p, "tp.b", JsonValue::num(2)));
  fs::remove(p);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_.save(p), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("was removed after this process read it"), std::string::npos) << said;
  EXPECT_NE(said.find("'tp.b'"), std::string::npos) << "what it wrote is not named: " << said;
  EXPECT_EQ(bxtest::read_file(p), "{\n  \"tp\": {\n    \"b\": 2\n  }\n}\n");

  ConfigStore store;
  dir_.write("m.json", text);
  ASSERT_TRUE(store.set_value(p, "axes[1].v", JsonValue::num(5)));
  fs::remove(p);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.save(p), 1);
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("was removed after this process read it"), std::string::npos) << said;
  EXPECT_NE(said.find("'axes'"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(p)) << bxtest::read_file(p);
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  bxtest::TempDir dir;
  const fs::path p = dir.path() / "f.txt";
  std::string error;
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), "first", error)) << error;
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), "second, longer", error)) << error;
  EXPECT_EQ(bxtest::read_file(p), "second, longer");
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), "", error)) << error;
  EXPECT_EQ(bxtest::read_file(p), "");
  EXPECT_FALSE(bx::platform::replace_file_atomically((dir.path() / "no" / "f").string(), "x", error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  fs::create_directories(dir.path() / "folder" / "inside");
  EXPECT_FALSE(bx::platform::replace_file_atomically((dir.path() / "folder").string(), "x", error));
  EXPECT_NE(error.find("cannot replace"), std::string::npos) << error;
  EXPECT_FALSE(has_temp_files(dir.path()));
}

// A file name may hold 255 bytes: the temporary file beside it must fit too,
// whatever the name's length or characters.
TEST(AtomicFile, TheLongestLegalNamesAreSaved) {
  std::string accented = "x";
  while (accented.size() + 2 <= 255) accented += "\xC3\xA9";  // é
  const std::string names[] = {std::string(241, 'm'), std::string(242, 'm'), std::string(250, 'm') + ".json",
                               accented};
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    ASSERT_LE(name.size(), 255u);
    bxtest::TempDir dir;
    const fs::path p = dir.path() / name;
    std::string error;
    ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), "{}", error)) << error;
    ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), "{\"b\": 2}", error)) << error;
    EXPECT_EQ(bxtest::read_file(p), "{\"b\": 2}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";

    ConfigStore store;
    ASSERT_TRUE(store.set_value(p.string(), "a", JsonValue::num(1)));
    EXPECT_EQ(store.save(p.string()), 0);
    EXPECT_EQ(bxtest::read_file(p), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
    EXPECT_FALSE(has_temp_files(dir.path()));
  }
}

// Saves of one long name from several threads: a reader only ever finds one
// whole content, and no temporary file is left.
TEST(AtomicFile, ConcurrentSavesOfALongNameStayWhole) {
  bxtest::TempDir dir;
  const fs::path p = dir.path() / std::string(255, 'c');
  constexpr int kWriters = 3;
  const auto content = [](int writer) {
    return std::string(4096 * (writer + 1), static_cast<char>('a' + writer));
  };
  std::string error;
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), content(0), error)) << error;
  std::atomic<int> writing{kWriters};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string why;
      for (int i = 0; i < 30; ++i)
        if (!bx::platform::replace_file_atomically(p.string(), content(w), why)) ++failed;
      --writing;
    });
  }
  int reads = 0, torn = 0;
  while (writing.load() > 0 || reads == 0) {
    const std::string seen = bxtest::read_file(p);
    ++reads;
    bool whole = false;
    for (int w = 0; w < kWriters; ++w) whole = whole || seen == content(w);
    if (!whole) ++torn;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_FALSE(has_temp_files(dir.path()));
}

// A file with a second hard link is rewritten in place, so both names show
// what was saved. A save killed at any moment of that leaves the reader the
// whole old or the whole new content under either name, never older than
// the last save that succeeded. The rename used to split the names: the
// second kept the old content.
TEST(AtomicFile, AKillAtAnyMomentOfASaveInPlaceLeavesTheFileWhole) {
  bxtest::TempDir dir;
  const fs::path p = dir.path() / "m.json";
  const fs::path second = dir.path() / "second-name.json";
  // Large enough that a kill often lands inside a write.
  const auto content = [](int n) {
    return "{\"n\": " + std::to_string(n) + ", \"fill\": \"" +
           std::string(256 << 10, static_cast<char>('a' + n % 26)) + "\"}\n";
  };
  std::string error;
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), content(0), error)) << error;
  fs::create_hard_link(p, second);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> wait_us(0, 30000);
  int last = 0, killed = 0;
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int next = last + 1;
    const std::string text = content(next);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string why;
      ::_exit(bx::platform::replace_file_atomically(p.string(), text, why) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!saved) ++killed;
    std::string seen, seen_second;
    ASSERT_TRUE(json_read_file(p.string(), seen));
    ASSERT_TRUE(json_read_file(second.string(), seen_second));
    // Compared as flags: a failure would print 256 KiB.
    const bool old_whole = seen == content(last), new_whole = seen == text;
    EXPECT_TRUE(new_whole || (old_whole && !saved))
        << (saved ? "a save that succeeded is not read back" : "neither the old nor the new content whole")
        << " (" << seen.size() << " bytes, starting " << seen.substr(0, 12) << ")";
    EXPECT_TRUE(seen_second == seen) << "the second name shows other content";
    if (HasFailure()) break;
    if (new_whole) last = next;
  }
  EXPECT_GT(killed, 0) << "no save was cut short";
  // A killed save's leftovers stay for a later save to clear: a young
  // temporary file, and a copy of the old content that no mark names
  // (killed between naming it and marking the file). Nothing else may.
  const auto left = [&] {
    const bool marked = ::getxattr(p.c_str(), bx::platform::kRollbackMark, nullptr, 0) >= 0;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      const bool named_by_nothing = !marked && name.rfind(".rollback-", 0) == 0;
      if (name.find(".tmp") == std::string::npos && !named_by_nothing) names.push_back(name);
    }
    return names;
  };
  EXPECT_EQ(left().size(), 2u) << "something was left beside the file: " << testing::PrintToString(left());
  ASSERT_TRUE(bx::platform::replace_file_atomically(p.string(), content(last + 1), error)) << error;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".rollback-", 0), 0u)
        << "a later save left " << entry.path();
  }
}

// A save in place (a file with a second link) killed after it marked the
// file and before its copy of the old content had its name, or after it
// removed the copy and before the mark; then another program wrote a whole
// document into the file (cp, dd): every load read defaults and every save
// was refused until someone removed the mark by hand. Killed at any step of
// a save in place, then written whole by another program, the file reads as
// written, for root and for another user who owns it, and saves again.
TEST(ConfigStoreReads, AFileWrittenWholeAfterAKilledSaveInPlaceReadsAsWritten) {
  using bx::platform::SaveMoment;
  const std::string old_text =
      "{\"tarvik\": {\"servoRateHz\": 1000, \"fill\": \"" + std::string(300, 'o') + "\"}}\n";
  const std::string new_text = "{\"tarvik\": {\"jogSpeed\": 50, \"servoRateHz\": 1000, \"fill\": \"" +
                               std::string(200, 'n') + "\"}}\n";
  std::string same_length = old_text;
  same_length.replace(same_length.find("1000"), 4, "4000");
  const std::pair<const char*, SaveMoment> moments[] = {
      {"its copy made", SaveMoment::kNewFileCreated}, {"its copy written", SaveMoment::kNewFileWritten},
      {"its copy named", SaveMoment::kCopyNamed},     {"the file marked", SaveMoment::kRollbackKept},
      {"half written", SaveMoment::kHalfRewritten},   {"all written", SaveMoment::kRewritten},
      {"its mark removed", SaveMoment::kUnmarked},
  };
  const std::pair<const char*, std::string> writes[] = {
      {"a copy over it (cp), of another length", "{\"tarvik\": {\"servoRateHz\": 4000}}\n"},
      {"a write into it at the same length (dd conv=notrunc)", same_length},
  };
  std::vector<unsigned> users = {::geteuid()};
  if (bxtest::running_as_root()) users.push_back(bxtest::unprivileged_uid());
  for (const unsigned uid : users) {
    const unsigned gid = uid == ::geteuid() ? ::getegid() : bxtest::unprivileged_gid();
    for (const auto& [when, moment] : moments) {
      for (const auto& [how, written] : writes) {
        SCOPED_TRACE("as uid " + std::to_string(uid) + ", killed with " + when + ", then " + how);
        bxtest::TempDir dir;
        const fs::path folder = dir.path() / "machine";
        fs::create_directories(folder);
        const fs::path file = folder / "m.json";
        std::ofstream(file, std::ios::binary) << old_text;
        fs::create_hard_link(file, folder / "n.json");  // a second link: saved in place
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
        ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
        ASSERT_EQ(bxtest::save_cut_short(file, new_text, uid, gid, {}, moment), "");
        {
          // Another program writes the whole document, keeping the file's links.
          std::fstream out(file,
                           std::ios::binary | std::ios::in | std::ios::out |
                               (written.size() == old_text.size() ? std::ios::openmode{} : std::ios::trunc));
          out << written;
        }
        const bxtest::UnprivilegedRun run = bxtest::run_as(uid, gid, [&](std::string& text) {
          ConfigStore store;
          const int read = store.get_int(file.string(), "tarvik.servoRateHz", -1);
          store.set_value(file.string(), "tarvik.x", JsonValue::num(1));
          const int saved = store.save(file.string());
          text = "read " + std::to_string(read) + ", saved " + std::to_string(saved);
          return true;
        });
        ASSERT_TRUE(run.ran) << run.text;
        EXPECT_EQ(run.text, "read 4000, saved 0");
        ConfigStore store;
        EXPECT_EQ(store.get_int(file.string(), "tarvik.servoRateHz", -1), 4000);
        EXPECT_EQ(store.get_int(file.string(), "tarvik.x", -1), 1);
        EXPECT_EQ(bxtest::read_file(folder / "n.json"), bxtest::read_file(file));
        EXPECT_LT(::getxattr(file.c_str(), bx::platform::kRollbackMark, nullptr, 0), 0) << "still marked";
        for (const auto& entry : fs::directory_iterator(folder)) {
          const std::string name = entry.path().filename().string();
          EXPECT_NE(name.rfind(".rollback-", 0), 0u) << "left beside it: " << name;
        }
      }
    }
  }
}

// A first read of a large configuration while other threads save small files
// of their own: the read started over after every save of any file and never
// returned. It starts over only after a save of its own file.
TEST(ConfigStoreReads, AFirstReadReturnsWhileOtherFilesAreSaved) {
  bxtest::TempDir dir;
  const std::string big =
      dir.write("big.json", "{\"a\": 1, \"fill\": \"" + std::string(2 << 20, 'x') + "\"}\n").string();
  // The others save fast where memory holds their files, as a busy machine would.
  const fs::path quick =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / dir.path().filename() : dir.path() / "quick";
  fs::create_directories(quick);
  ConfigStore store;
  constexpr int kSavers = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> savers;
  for (int s = 0; s < kSavers; ++s) {
    savers.emplace_back([&, s] {
      const std::string own = (quick / ("own" + std::to_string(s) + ".json")).string();
      bool counted = false;
      for (int n = 0; !stop.load(); ++n) {
        store.set_value(own, "n", JsonValue::num(n));
        store.save(own);
        if (!counted) {
          counted = true;
          ++running;
        }
      }
    });
  }
  while (running.load() < kSavers) std::this_thread::yield();
  int a = 0;
  const bool returned = bxtest::returns_within(
      60, [&] { a = store.get_int(big, "a", 0); }, [&] { stop = true; });
  stop = true;
  for (auto& t : savers) t.join();
  fs::remove_all(quick);
  EXPECT_TRUE(returned) << "the first read waited while other files were saved";
  EXPECT_EQ(a, 1);
}

// In a sticky folder anyone may write (as the system's temporary folder),
// another user put a link at the machine file's name: root's load read the
// file it pointed at, though its save refused the same link. The load
// refuses it too and says why; a link of root's own, or of the folder's
// owner, is followed as before.
TEST(ConfigStoreReads, AnotherUsersLinkInAStickyFolderIsNeverRead) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: a second user cannot plant a link";
  constexpr unsigned kPlanter = 65534;
  const std::string planted = "{\"tp\": {\"max_velocity\": 99999}}";
  struct Case {
    const char* what;
    unsigned link_owner, folder_owner;
    bool followed;
  };
  const Case cases[] = {{"another user's link", kPlanter, 0, false},
                        {"root's own link", 0, 0, true},
                        {"the link of the folder's owner", kPlanter, kPlanter, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path target = dir.write("elsewhere/planted.json", planted);
    const fs::path link = shared / "m.json";
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ConfigStore store;
    testing::internal::CaptureStderr();
    const int velocity = store.get_int(link.string(), "tp.max_velocity", -1);
    store.set_value(link.string(), "tp.max_velocity", JsonValue::num(5));
    const int saved = store.save(link.string());
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.followed) {
      EXPECT_EQ(velocity, 99999);
      EXPECT_EQ(saved, 0) << said;
      EXPECT_EQ(bxtest::read_file(target), "{\n  \"tp\": {\n    \"max_velocity\": 5\n  }\n}\n");
      continue;
    }
    EXPECT_EQ(velocity, -1) << "the planted file was read";
    EXPECT_NE(said.find("will not follow the link " + link.string()), std::string::npos) << said;
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(bxtest::read_file(target), planted);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// Another user who may create names beside the machine file (a sticky
// folder, as the system's temporary folder is; a group-writable folder that
// holds a second link of the file) put something where a save keeps the old
// content of a file it rewrites in place. The next read by root put it back:
// the planter's velocity was read and written into the file, a huge sparse
// copy turned the file into megabytes of zeros and the settings into
// defaults. Whatever is planted, the store reads the file's own settings,
// no byte of it changes and no read waits.
TEST(ConfigStoreReads, WhatAnotherUserPutsBesideTheFileChangesNothing) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: a second user cannot plant anything";
  constexpr unsigned kPlanter = 65534, kShared = 4321;
  const std::string machine = "{\n  \"tp\": {\n    \"max_velocity\": 100\n  }\n}\n";
  const std::string planted = "{\n  \"tp\": {\n    \"max_velocity\": 99999\n  }\n}\n";
  struct Folder {
    const char* what;
    unsigned mode;
    bool second_link;  // the file lives in a folder of root's; its second link in this one
  };
  const Folder folders[] = {{"a sticky folder", 01777, false},
                            {"a group-writable folder with a second link", 0775, true}};
  const char* const kinds[] = {"file", "huge sparse file", "second link", "link", "pipe", "folder"};
  for (const Folder& f : folders) {
    for (const std::string kind : kinds) {
      SCOPED_TRACE(std::string(f.what) + ", a " + kind);
      bxtest::TempDir dir;
      const fs::path shared = dir.path() / "shared";
      fs::create_directories(shared);
      ASSERT_EQ(::chown(shared.c_str(), 0, kShared), 0);
      ASSERT_EQ(::chmod(shared.c_str(), f.mode), 0);
      const fs::path file =
          f.second_link ? dir.write("machine/m.json", machine) : dir.write("shared/m.json", machine);
      const fs::path name = shared / "m.json";
      if (f.second_link) fs::create_hard_link(file, name);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const std::string inode = std::to_string(st.st_ino);
      const auto run = bxtest::run_as(
          kPlanter, kPlanter,
          [&](std::string& text) {
            const fs::path own = shared / "own.json";
            std::ofstream(own, std::ios::binary) << planted;
            for (const std::string& copy :
                 {".rollback-" + inode, ".rollback-" + inode + "-0123456789abcdef0123456789abcdef"}) {
              const fs::path at = shared / copy;
              std::error_code ec;
              if (kind == "file") {
                std::ofstream(at, std::ios::binary) << planted;
              } else if (kind == "huge sparse file") {
                std::ofstream(at, std::ios::binary) << planted;
                fs::resize_file(at, std::uintmax_t{80} << 20, ec);
              } else if (kind == "second link") {
                fs::create_hard_link(own, at, ec);
              } else if (kind == "link") {
                fs::create_symlink(own, at, ec);
              } else if (kind == "pipe") {
                if (!bxtest::make_fifo(at)) ec = std::make_error_code(std::errc::io_error);
              } else {
                fs::create_directory(at, ec);
              }
              if (ec) text += copy + ": " + ec.message() + "; ";
            }
            return text.empty();
          },
          {kShared});
      ASSERT_TRUE(run.ran && run.result) << run.text;
      int velocity = 0;
      const bool returned = bxtest::returns_within(60, [&] {
        ConfigStore store;
        velocity = store.get_int(name.string(), "tp.max_velocity", -1);
      });
      EXPECT_TRUE(returned);
      EXPECT_EQ(velocity, 100);
      EXPECT_EQ(fs::file_size(file), machine.size());
      EXPECT_TRUE(bxtest::read_file(file) == machine) << bxtest::read_file(file).substr(0, 80);
    }
  }
}

}  // namespace
