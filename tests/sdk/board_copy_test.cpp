// The per-controller copy of the configuration: where it goes, what it holds,
// and what happens when neither place can take it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "sdk/machine.h"
#include "sdk/sdk_fixture.h"
#include "support/other_user.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

// Sets LOCALAPPDATA for one test and restores it afterwards.
class LocalAppData {
 public:
  explicit LocalAppData(const std::string& value) {
    const char* old = std::getenv("LOCALAPPDATA");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("LOCALAPPDATA", value.c_str(), 1);
  }
  ~LocalAppData() {
    if (had_) {
      setenv("LOCALAPPDATA", old_.c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A regular file where a folder must go: creating the folder fails for
// every user, root included.
void block(const fs::path& where) { write_text(where, "in the way"); }

TEST(SdkBoardCopy, BesideTheConfigWithTheControllerKeys) {
  MachineFolder folder;
  BxSdkMachine* m = open_or_fail(folder.config(), "10.77.0.2");
  ASSERT_NE(m, nullptr);
  const fs::path copy = folder.folder() / "boards" / "10.77.0.2" / "mill.json";
  EXPECT_EQ(m->effective_config_path, copy.string());
  EXPECT_STREQ(bxAPI_tp_config_path(m->planner), copy.c_str());
  EXPECT_EQ(bx_config_get_bool(copy.c_str(), "tarvik.discovery", 7), 1);
  char ip[32];
  EXPECT_EQ(bx_config_get_string(copy.c_str(), "tarvik.targetIp", ip, sizeof ip, ""), 9);
  EXPECT_STREQ(ip, "10.77.0.2");
  EXPECT_EQ(bx_config_get_double(copy.c_str(), "axes[1].max_limit", 0), 300.0);
  // The configuration itself is untouched.
  EXPECT_EQ(bx_config_get_bool(folder.config().c_str(), "tarvik.discovery", 7), 7);

  // The note is queued only; pop with nothing to copy into still takes it.
  EXPECT_EQ(bx_sdk_pop_message(m, nullptr, nullptr, 0), 1);
  EXPECT_EQ(bx_sdk_pop_message(m, nullptr, nullptr, 0), 0);
  bx_sdk_close(m);

  // A second open overwrites the copy with the file as it is now; a
  // read-only configuration still gives a copy the next open can overwrite.
  std::string text = bxtest::read_file(folder.config());
  replace_once(text, "\"max_limit\": 300", "\"max_limit\": 310");
  write_text(folder.config(), text);
  fs::permissions(folder.config(), fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  m = open_or_fail(folder.config(), "10.77.0.2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bx_config_get_double(copy.c_str(), "axes[1].max_limit", 0), 310.0);
  EXPECT_NE(fs::status(copy).permissions() & fs::perms::owner_write, fs::perms::none);
  const auto messages = drain_messages(m);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, BX_SDK_MSG_INFO);
  EXPECT_EQ(messages[0].text, "Controller 10.77.0.2: its log is in " + copy.parent_path().string() + "/logs");
  bx_sdk_close(m);
}

TEST(SdkBoardCopy, UnderTheLocalDataFolderWhenTheConfigFolderRefuses) {
  MachineFolder folder;
  block(folder.folder() / "boards");
  bxtest::TempDir local;
  LocalAppData env(local.path().string());
  BxSdkMachine* m = open_or_fail(folder.config(), "10.77.0.3");
  ASSERT_NE(m, nullptr);
  const fs::path copy = local.path() / "Ferrowyn" / "SDK" / "boards" / "10.77.0.3" / "mill.json";
  EXPECT_EQ(m->effective_config_path, copy.string());
  EXPECT_TRUE(fs::is_regular_file(copy));
  bx_sdk_close(m);
}

TEST(SdkBoardCopy, NeitherPlaceGivesMinus10) {
  MachineFolder folder;
  block(folder.folder() / "boards");
  bxtest::TempDir local;
  block(local.path() / "Ferrowyn");
  LocalAppData env(local.path().string());
  BxSdkMachine* m = nullptr;
  EXPECT_EQ(bx_sdk_open(folder.config().c_str(), "10.77.0.4", &m), BX_SDK_E_FILE);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(
      thread_error(),
      "Cannot write this board's copy of the config (in a \"boards\" folder beside the config file, or under "
      "$LOCALAPPDATA/Ferrowyn/SDK).");
}

TEST(SdkBoardCopy, NoAddressNoCopy) {
  MachineFolder folder;
  for (const char* ip : {static_cast<const char*>(nullptr), ""}) {
    BxSdkMachine* m = open_or_fail(folder.config(), ip);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->effective_config_path, folder.config());
    EXPECT_TRUE(m->target_ip.empty());
    EXPECT_TRUE(drain_messages(m).empty());
    bx_sdk_close(m);
  }
  EXPECT_FALSE(fs::exists(folder.folder() / "boards"));
}

// The copy is the SDK's own file: a link in its place is replaced by the
// copy, never written through; a board folder that leads back to the
// configuration's own folder is not used (the copy goes to the local data
// folder instead). Opening by address rewrote the machine file through
// such a link before.
TEST(SdkBoardCopy, NeverWrittenThroughALink) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& boards);
    bool beside;  // the copy lands beside the configuration
  };
  const Case cases[] = {
      {"the copy is a link to the machine file",
       [](const fs::path& boards) {
         fs::create_directories(boards / "10.77.0.5");
         fs::create_symlink(fs::path("..") / ".." / "mill.json", boards / "10.77.0.5" / "mill.json");
       },
       true},
      {"the board's folder is a link to the machine's folder",
       [](const fs::path& boards) {
         fs::create_directories(boards);
         fs::create_directory_symlink("..", boards / "10.77.0.5");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineFolder folder;
    const std::string machine = bxtest::read_file(folder.config());
    c.plant(folder.folder() / "boards");
    bxtest::TempDir local;
    LocalAppData env(local.path().string());
    BxSdkMachine* m = open_or_fail(folder.config(), "10.77.0.5");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bxtest::read_file(folder.config()), machine) << "the machine file was written";
    const fs::path copy = (c.beside ? folder.folder() : local.path() / "Ferrowyn" / "SDK") / "boards" /
                          "10.77.0.5" / "mill.json";
    EXPECT_EQ(m->effective_config_path, copy.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    EXPECT_EQ(bx_config_get_bool(copy.c_str(), "tarvik.discovery", 7), 1);
    bx_sdk_close(m);
  }
}

// A link put at the copy's name just after the copy was written: the keys
// were then set and saved through the store, which followed the link and
// rewrote the machine file in its own form. The copy is written once, keys
// and all, and nothing follows a link at its name.
TEST(SdkBoardCopy, ALinkPutAtTheCopyWhileItIsWrittenIsNotFollowed) {
  MachineFolder folder;
  const std::string machine = bxtest::read_file(folder.config());
  const fs::path board = folder.folder() / "boards" / "10.77.0.6";
  fs::create_directories(board);
  const fs::path copy = board / "mill.json";
  std::atomic<bool> stop{false};
  // Puts a link to the machine file at the copy's name, over and over.
  std::thread planter([&] {
    const fs::path staged = board / "staged-link";
    while (!stop.load()) {
      std::error_code ec;
      fs::create_symlink(fs::path("..") / ".." / "mill.json", staged, ec);
      fs::rename(staged, copy, ec);
    }
  });
  int written = 0;
  for (int trial = 0; trial < 30 && written == 0; ++trial) {
    // Whether the open succeeds with links coming and going is not the point.
    BxSdkMachine* m = nullptr;
    if (bx_sdk_open(folder.config().c_str(), "10.77.0.6", &m) == 0) bx_sdk_close(m);
    if (bxtest::read_file(folder.config()) != machine) ++written;
  }
  stop = true;
  planter.join();
  EXPECT_EQ(written, 0) << "the machine file was written through a link at the copy's name";
}

// In a configuration folder other users may create names in, one of them
// decided where the board's copy went: a "boards" link made root's open
// write the copy into a folder only root may write, and a "boards" folder of
// that user's let it swap the copy the driver reads for its own. The copy
// stays beside the configuration only in folders that are this user's own
// (or root's) and that no one else may write; else it goes to the local data
// folder, and the open says why.
TEST(SdkBoardCopy, AnotherUsersBoardsFolderOrLinkIsNotUsed) {
  if (!bxtest::running_as_root())
    GTEST_SKIP() << "not run as root: no folder or link of another user can be made";
  const unsigned nobody = bxtest::unprivileged_uid();
  const std::string ip = "10.77.0.9";
  struct Case {
    const char* what;
    bool link;           // boards is a link to a folder only root may write
    unsigned owner;      // of boards and boards/<ip>
    unsigned mode;       // of both
    std::string reason;  // what the open says; empty: the copy stays beside
  };
  const Case cases[] = {
      {"boards is another user's link", true, 0, 0, "boards is a link"},
      {"boards is another user's folder", false, nobody, 0755,
       "boards belongs to uid " + std::to_string(nobody)},
      {"boards is root's, open to all", false, 0, 0777, "boards may be written by other users (mode 0777)"},
      {"boards is root's own", false, 0, 0755, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineFolder folder;
    ASSERT_EQ(::chmod(folder.folder().c_str(), 01777), 0);
    const fs::path root_only = folder.folder() / "root-only";
    fs::create_directory(root_only);
    ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
    const fs::path boards = folder.folder() / "boards";
    if (c.link) {
      fs::create_directory_symlink("root-only", boards);
      ASSERT_EQ(::lchown(boards.c_str(), nobody, nobody), 0);
    } else {
      for (const fs::path& made : {boards, boards / ip}) {
        fs::create_directory(made);
        ASSERT_EQ(::chown(made.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
      }
    }
    bxtest::TempDir local;
    LocalAppData env(local.path().string());
    BxSdkMachine* m = open_or_fail(folder.config(), ip.c_str());
    ASSERT_NE(m, nullptr);
    const std::string used = m->effective_config_path;
    const auto messages = drain_messages(m);
    bx_sdk_close(m);
    EXPECT_TRUE(fs::is_empty(root_only)) << "the copy went where the link pointed";
    const fs::path beside = boards / ip / "mill.json";
    if (c.reason.empty()) {
      EXPECT_EQ(used, beside.string());
      continue;
    }
    const fs::path elsewhere = local.path() / "Ferrowyn" / "SDK" / "boards" / ip / "mill.json";
    EXPECT_EQ(used, elsewhere.string());
    EXPECT_EQ(bx_config_get_bool(elsewhere.c_str(), "tarvik.discovery", 7), 1);
    if (!c.link) {
      EXPECT_FALSE(fs::exists(beside)) << "the copy was written into another user's folder";
    }
    bool said = false;
    for (const auto& message : messages) {
      said =
          said || (message.level == BX_SDK_MSG_WARNING && message.text.find(c.reason) != std::string::npos &&
                   message.text.find("Controller " + ip) == 0);
    }
    EXPECT_TRUE(said) << "the open did not say why the copy is not beside the config";
  }
}

}  // namespace
