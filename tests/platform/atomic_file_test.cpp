// What a save keeps of the file it replaces and what it refuses: owner, group
// and mode stay; a file the saver may not write, or whose owner it cannot
// keep, is left as it was, with why; leftovers of a killed save never make a
// later save fail, and the stale ones go; a link at a path of the program's
// own is replaced, never written through.

#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/regular_file.h"
#include "platform/save_rollback.h"
#include "platform/save_turn.h"
#include "support/acl.h"
#include "support/cut_short_save.h"
#include "support/file_lock_holder.h"
#include "support/other_user.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  bool operator==(const Owner&) const = default;
};

Owner owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << "uid " << o.uid << ", gid " << o.gid << ", mode 0" << std::oct << o.mode << std::dec;
}

// A file with the given owner and mode (chown first: it may clear set-id bits).
void make_file(const fs::path& path, const std::string& text, const Owner& owner) {
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), owner.mode), 0) << path;
}

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Root's save of another user's file used to leave a file of root's: the
// owner could no longer read it, and its next save failed.
TEST(AtomicSave, RootKeepsTheOwnerGroupAndModeOfTheFile) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no save here could give a file away";
  struct Case {
    const char* what;
    Owner owner;
  };
  const Case cases[] = {
      {"another user's private file", {65534, 65534, 0600}},
      {"a file of another user and group, readable by the group", {65534, 65533, 0640}},
      {"a set-group-id file, whose bit a change of owner clears", {65534, 65533, 02750}},
      {"root's own write-protected file, which root may write", {0, 0, 0444}},
  };
  bxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / "machine.json";
    make_file(path, "old", c.owner);
    std::string error;
    ASSERT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
    EXPECT_EQ(bxtest::read_file(path), "new");
    EXPECT_EQ(owner_of(path), c.owner);
  }
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// A save the saver may not make over the file is refused and says why; the
// file keeps its content, owner and mode. A file the saver may write is
// saved, though a new file could not be given its owner and group (such
// saves were refused).
TEST(AtomicSave, AFileTheSaverMayNotWriteOrKeepIsLeftAsItWas) {
  const unsigned uid = bxtest::unprivileged_uid();
  const unsigned gid = bxtest::unprivileged_gid();
  struct Case {
    const char* what;
    Owner owner;
    bool needs_root;  // to make a file of a user or group other than the saver's
    const char* why;
  };
  // A file it may write is saved, in place where a new file could not keep
  // the owner and group (why is empty then).
  const Case cases[] = {
      {"its own write-protected file", {uid, gid, 0444}, false, "is write-protected"},
      {"root's file it may only read", {0, 0, 0644}, true, "Permission denied"},
      {"root's file anyone may write: saved in place, its owner kept", {0, 0, 0666}, true, ""},
      {"its own file of a group it is not in: saved in place", {uid, 0, 0660}, true, ""},
  };
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder);
  if (bxtest::running_as_root()) {
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
  }
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !bxtest::running_as_root()) {
      not_run.push_back(c.what);
      continue;
    }
    const fs::path path = folder / "machine.json";
    make_file(path, "old", c.owner);
    const auto run = bxtest::run_unprivileged(
        [&](std::string& text) { return bx::platform::replace_file_atomically(path.string(), "new", text); });
    ASSERT_TRUE(run.ran) << run.text;
    const bool may_save = std::string(c.why).empty();
    EXPECT_EQ(run.result, may_save) << run.text;
    if (!may_save) {
      EXPECT_NE(run.text.find(c.why), std::string::npos) << run.text;
      EXPECT_NE(run.text.find(path.string()), std::string::npos) << run.text;
    }
    EXPECT_EQ(bxtest::read_file(path), may_save ? "new" : "old");
    EXPECT_EQ(owner_of(path), c.owner);
    EXPECT_TRUE(temporary_files(folder).empty());
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << not_run.size() << " cases need root to make a file of another user or group";
  }
}

// Every extended attribute of a file, the access ACL among them, by name.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    std::vector<char> value(65536);
    const ssize_t size = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    out[name] = size >= 0 ? std::string(value.data(), static_cast<size_t>(size)) : "<unreadable>";
  }
  return out;
}

using bxtest::AclEntry;
using bxtest::set_acl;
constexpr uint16_t kUserObj = bxtest::kAclUserObj, kUser = bxtest::kAclUser, kGroupObj = bxtest::kAclGroupObj,
                   kMask = bxtest::kAclMask, kOther = bxtest::kAclOther;

// What everyone sees of a file: owner, group, mode, attributes and ACL.
struct Access {
  Owner owner;
  std::map<std::string, std::string> attributes;
  bool operator==(const Access&) const = default;
};

Access access_of(const fs::path& path) { return {owner_of(path), attributes_of(path)}; }

std::ostream& operator<<(std::ostream& out, const Access& a) {
  out << a.owner << ", attributes:";
  for (const auto& [name, value] : a.attributes) out << " " << name << " (" << value.size() << " bytes)";
  return out;
}

// A save leaves the file the same to everyone who used it: the users who
// could read and write it still can and no one else can, its ACL and its
// extended attributes stay, a second hard link shows the new content, and
// every user the file lets write it may save it. The rename of a new file
// used to drop the ACL (its mask became the group bits) and the attributes,
// split the links, and refuse users who were not the owner in the group.
TEST(AtomicSave, TheFileStaysTheSameToEveryoneWhoUsesIt) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: files of other users cannot be made";
  const unsigned nobody = bxtest::unprivileged_uid();
  constexpr unsigned kOtherUser = 65533;
  constexpr unsigned kSharedGroup = 4321;
  struct Case {
    const char* what;
    Owner owner;
    std::vector<AclEntry> acl;  // none when empty
    bool as_root;               // else as the user 65534
    std::vector<unsigned> groups;
    bool second_link;
  };
  const std::vector<AclEntry> acl_lets_nobody_write = {
      {kUserObj, 6, 0}, {kUser, 6, nobody}, {kGroupObj, 4, 0}, {kMask, 6, 0}, {kOther, 4, 0}};
  const Case cases[] = {
      {"root's save of root's file that an ACL lets 65534 write",
       {0, 0, 0644},
       acl_lets_nobody_write,
       true,
       {},
       false},
      {"the user the ACL lets write saves root's file",
       {0, 0, 0644},
       acl_lets_nobody_write,
       false,
       {},
       false},
      {"the owner's save of its file that an ACL lets another user write",
       {nobody, nobody, 0644},
       {{kUserObj, 6, 0}, {kUser, 6, kOtherUser}, {kGroupObj, 4, 0}, {kMask, 6, 0}, {kOther, 4, 0}},
       false,
       {},
       false},
      {"the owner saves its file of a group it is not in", {nobody, 0, 0644}, {}, false, {}, false},
      {"a member of the file's group saves another user's 0664 file",
       {kOtherUser, kSharedGroup, 0664},
       {},
       false,
       {kSharedGroup},
       false},
      {"root saves a file with a second hard link", {nobody, nobody, 0640}, {}, true, {}, true},
      {"the owner saves its file with a second hard link", {nobody, nobody, 0600}, {}, false, {}, true},
  };
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder / "machine.json";
    const fs::path other_name = folder / "other-name.json";
    make_file(path, "old", c.owner);
    fs::remove(other_name);
    if (c.second_link) fs::create_hard_link(path, other_name);
    if (::setxattr(path.c_str(), "user.origin", "workshop", 8, 0) != 0) {
      GTEST_SKIP() << "the file system under " << dir.path() << " refuses extended attributes ("
                   << std::strerror(errno) << ")";
    }
    if (!c.acl.empty() && !set_acl(path, c.acl)) {
      GTEST_SKIP() << "the file system under " << dir.path() << " refuses ACLs (" << std::strerror(errno)
                   << ")";
    }
    const Access before = access_of(path);
    const auto save = [&](std::string& text) {
      return bx::platform::replace_file_atomically(path.string(), "new", text);
    };
    bxtest::UnprivilegedRun run;
    if (c.as_root) {
      run.ran = true;
      run.result = save(run.text);
    } else {
      run = bxtest::run_unprivileged(save, c.groups);
    }
    ASSERT_TRUE(run.ran) << run.text;
    EXPECT_TRUE(run.result) << run.text;
    EXPECT_EQ(bxtest::read_file(path), "new");
    EXPECT_EQ(access_of(path), before);
    if (c.second_link) {
      EXPECT_EQ(bxtest::read_file(other_name), "new") << "the links were split";
    }
    EXPECT_TRUE(temporary_files(folder).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), c.second_link ? 2 : 1)
        << "something was left beside the file";
  }
}

// Sets the modification time of path itself (a link is not followed).
void age(const fs::path& path, std::chrono::seconds by) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A save killed between creating its temporary file and the rename leaves
// the file behind; a later process with the same id took that name for its
// own and failed "File exists". A taken name is skipped now; leftovers that
// no save holds and that have not changed for an hour go with the next save
// of their file; anything else stays. (A file's change time cannot be set
// back: the hour is shortened to nothing for the stale ones.)
TEST(AtomicSave, LeftoversOfAKilledSaveNeitherBlockNorStay) {
  using std::chrono::hours;
  using std::chrono::seconds;
  bxtest::TempDir dir;
  const fs::path path = dir.write("m.json", "old");
  const fs::path next = bx::platform::next_temporary_path(path.string());
  ASSERT_EQ(next.parent_path(), dir.path());
  dir.write(next.filename().string(), "killed just now");

  const fs::path stale = dir.write(".m.json.tmp4000001-7", "killed long ago");
  age(stale, hours(2));
  const fs::path held = dir.write(".m.json.tmp4000001-8", "stale, but a save holds it");
  age(held, hours(2));
  const int held_fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
  const fs::path young = dir.write(".m.json.tmp4000001-9", "written within the hour");
  age(young, seconds(3000));
  const fs::path other_file = dir.write(".other.json.tmp4000001-7", "another file's");
  age(other_file, hours(2));
  const fs::path not_a_leftover = dir.write(".m.json.tmp-notes", "a name of the user's");
  age(not_a_leftover, hours(2));
  const fs::path link = dir.path() / ".m.json.tmp4000001-10";
  fs::create_symlink("m.json", link);
  age(link, hours(2));
  fs::create_directory(dir.path() / ".m.json.tmp4000001-11");
  age(dir.path() / ".m.json.tmp4000001-11", hours(2));

  std::string error;
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
  EXPECT_EQ(bxtest::read_file(path), "new");
  EXPECT_EQ(bxtest::read_file(next), "killed just now") << "a young one may still be written";
  EXPECT_EQ(bxtest::read_file(young), "written within the hour");

  struct HourRestored {
    ~HourRestored() { bx::platform::set_leftover_seconds(3600); }
  } restored;
  bx::platform::set_leftover_seconds(0);
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale))) << "a stale leftover goes";
  EXPECT_EQ(bxtest::read_file(held), "stale, but a save holds it");
  EXPECT_EQ(bxtest::read_file(other_file), "another file's");
  EXPECT_EQ(bxtest::read_file(not_a_leftover), "a name of the user's");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(dir.path() / ".m.json.tmp4000001-11"));
  ::close(held_fd);

  // Once no save holds it, the held one is a leftover like any other.
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "newer", error)) << error;
  EXPECT_EQ(bxtest::read_file(path), "newer");
  EXPECT_FALSE(fs::exists(held));
}

// A live save's temporary file, whose modification time its owner set back
// before the save locked it, was taken for a stale leftover and removed by
// the next save of the file: its age is the time of its last change, which
// no one can set back.
TEST(AtomicSave, ALeftoverIsAsOldAsItsLastChange) {
  bxtest::TempDir dir;
  const fs::path path = dir.write("m.json", "old");
  const fs::path live = dir.write(".m.json.tmp4000001-7", "a live save's, not locked yet");
  age(live, std::chrono::hours(2));
  std::string error;
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
  EXPECT_EQ(bxtest::read_file(live), "a live save's, not locked yet");
}

// A link where the program keeps a file of its own (a board's copy of the
// configuration) is replaced by the file; the file it named stays as it was.
// Elsewhere a link is followed, and stays a link.
TEST(AtomicSave, ALinkIsFollowedOrReplacedButNeverBoth) {
  using bx::platform::LinkAtPath;
  struct Case {
    const char* what;
    LinkAtPath links;
    const char* named;  // what the link names, in the folder
    bool stays_a_link;
  };
  const Case cases[] = {
      {"followed", LinkAtPath::kFollow, "machine.json", true},
      {"replaced", LinkAtPath::kReplace, "machine.json", false},
      {"replaced, though it names nothing", LinkAtPath::kReplace, "missing.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path machine = dir.write("machine.json", "machine");
    const fs::path copy = dir.path() / "copy.json";
    fs::create_symlink(c.named, copy);
    std::string error;
    ASSERT_TRUE(bx::platform::replace_file_atomically(copy.string(), "copy", error, c.links)) << error;
    EXPECT_EQ(bxtest::read_file(copy), "copy");
    EXPECT_EQ(fs::is_symlink(copy), c.stays_a_link);
    EXPECT_EQ(bxtest::read_file(machine), c.stays_a_link ? "copy" : "machine");
    EXPECT_FALSE(fs::exists(dir.path() / "missing.json"));
    EXPECT_TRUE(temporary_files(dir.path()).empty());
  }
}

// Saves of one file take turns whatever the spelling of its path: relative,
// with dots, through a linked folder or a link to the file.
TEST(SaveTurn, EverySpellingOfAFileNamesOneTurn) {
  bxtest::TempDir dir;
  const fs::path file = dir.write("real/machine.json", "{}");
  fs::create_directory_symlink("real", dir.path() / "alias");
  fs::create_symlink("real/machine.json", dir.path() / "current.json");
  const std::string turn = bx::platform::SaveTurn::file_of(file.string());
  for (const fs::path& spelling :
       {dir.path() / "real" / "." / "machine.json", dir.path() / "alias" / "machine.json",
        dir.path() / "current.json", dir.path() / "alias" / ".." / "real" / "machine.json"}) {
    EXPECT_EQ(bx::platform::SaveTurn::file_of(spelling.string()), turn) << spelling;
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(bx::platform::SaveTurn::file_of("real/machine.json"), turn);
  fs::current_path(cwd);
  // A file not there yet, and another file, each have a turn of their own.
  const std::string fresh = bx::platform::SaveTurn::file_of((dir.path() / "alias" / "new.json").string());
  EXPECT_EQ(fresh, bx::platform::SaveTurn::file_of((dir.path() / "real" / "new.json").string()));
  EXPECT_NE(fresh, turn);
  // A link to the file not there yet: its save creates that file, so it
  // takes that file's turn.
  fs::create_symlink(fs::path("real") / "new.json", dir.path() / "next.json");
  EXPECT_EQ(bx::platform::SaveTurn::file_of((dir.path() / "next.json").string()), fresh);
}

// A save's own files, the new file renamed over the old one and the old
// content kept beside a file saved in place, were created 0666 less the
// umask and given the file's owner, mode and ACL only afterwards: a member of
// a set-group-id folder's group (umask 002), anyone under umask 022, and a
// user a folder's default ACL names could open them, read the content of a
// file closed to them, and write through the held descriptor into the file
// once it was renamed. Nobody but the saver may open them until they are
// whole; afterwards the file is the same to everyone as before, and a new
// file is made as a plain create would make it.
TEST(AtomicSave, ASavesOwnFilesAreOpenToNoOneElseBeforeTheyAreWhole) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no second user to try them";
  const unsigned nobody = bxtest::unprivileged_uid();
  constexpr unsigned kSharedGroup = 4321;
  struct Case {
    const char* what;
    unsigned folder_mode;
    bool default_acl;  // the folder's default ACL lets 65534 read and write
    unsigned umask;
    Owner owner;  // mode 0: no file there yet
    bool second_link;
  };
  const Case cases[] = {
      {"a set-group-id folder, umask 002", 02775, false, 002, {0, kSharedGroup, 0644}, false},
      {"umask 022, a file only its owner may read", 0755, false, 022, {0, 0, 0600}, false},
      {"a folder whose default ACL lets 65534 read and write", 0755, true, 022, {0, 0, 0600}, false},
      {"saved in place (a second link), umask 022", 0755, false, 022, {0, 0, 0600}, true},
      {"saved in place in a set-group-id folder with a default ACL",
       02775,
       true,
       002,
       {0, kSharedGroup, 0640},
       true},
      {"a new file in a set-group-id folder with a default ACL",
       02775,
       true,
       002,
       {0, kSharedGroup, 0},
       false},
  };
  const std::vector<AclEntry> lets_nobody_in = {
      {kUserObj, 7, 0}, {kUser, 6, nobody}, {kGroupObj, 5, 0}, {kMask, 7, 0}, {kOther, 5, 0}};
  // Rows that need an ACL where the file system refuses one are left out;
  // the others still run.
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path folder = dir.path() / "shared";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.default_acl && !set_acl(folder, lets_nobody_in, "system.posix_acl_default")) {
      not_run.push_back(std::string(c.what) + " (the file system under " + dir.path().string() +
                        " refuses ACLs: " + std::strerror(errno) + ")");
      continue;
    }
    const fs::path path = folder / "machine.json";
    if (c.owner.mode != 0) make_file(path, "old", c.owner);
    if (c.second_link) fs::create_hard_link(path, folder / "other-name.json");
    const mode_t old_umask = ::umask(c.umask);
    // How a plain create in this folder makes a file, for the new one.
    const fs::path plain = folder / "plain.json";
    ::close(::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const Access before = c.owner.mode != 0 ? access_of(path) : access_of(plain);
    int moments = 0;
    std::vector<std::string> opened;
    bx::platform::set_save_watch([&](bx::platform::SaveMoment moment, const std::string& file) {
      // Moments of the file itself, not of a file of the save's own.
      if (moment == bx::platform::SaveMoment::kHalfRewritten ||
          moment == bx::platform::SaveMoment::kRollbackKept ||
          moment == bx::platform::SaveMoment::kCopyNamed || moment == bx::platform::SaveMoment::kRewritten ||
          moment == bx::platform::SaveMoment::kUnmarked)
        return;
      ++moments;
      const auto run = bxtest::run_unprivileged(
          [&](std::string& text) {
            for (const int how : {O_RDONLY, O_WRONLY}) {
              const int fd = ::open(file.c_str(), how | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) text += how == O_RDONLY ? "read " : "write ";
              if (fd >= 0) ::close(fd);
            }
            return true;
          },
          {kSharedGroup});
      if (!run.text.empty()) opened.push_back(fs::path(file).filename().string() + ": " + run.text);
    });
    std::string error;
    const bool saved = bx::platform::replace_file_atomically(path.string(), "new", error);
    bx::platform::set_save_watch(nullptr);
    ::umask(old_umask);
    ASSERT_TRUE(saved) << error;
    EXPECT_GE(moments, 2) << "the save made no file of its own";
    EXPECT_TRUE(opened.empty()) << "65534 opened " << testing::PrintToString(opened);
    EXPECT_EQ(bxtest::read_file(path), "new");
    EXPECT_EQ(access_of(path), before);
  }
  if (!not_run.empty()) GTEST_SKIP() << "not run: " << testing::PrintToString(not_run);
}

// The system follows 40 links in a row; a save refused the 40th as "too
// many levels" though the file opened through it.
TEST(AtomicSave, ASaveFollowsAsManyLinksAsTheSystem) {
  bxtest::TempDir dir;
  const fs::path file = dir.write("machine.json", "old");
  // link1 -> link2 -> ... -> link41 -> machine.json
  fs::path next = "machine.json";
  for (int n = 41; n >= 1; --n) {
    const fs::path link = dir.path() / ("link" + std::to_string(n));
    fs::create_symlink(next, link);
    next = link.filename();
  }
  const fs::path forty = dir.path() / "link2", forty_one = dir.path() / "link1";
  ASSERT_EQ(bxtest::read_file(forty), "old") << "the system follows 40 links";
  std::string error;
  EXPECT_TRUE(bx::platform::replace_file_atomically(forty.string(), "new", error)) << error;
  EXPECT_EQ(bxtest::read_file(file), "new");
  EXPECT_TRUE(fs::is_symlink(forty));
  EXPECT_FALSE(bx::platform::replace_file_atomically(forty_one.string(), "newer", error));
  EXPECT_NE(error.find(std::strerror(ELOOP)), std::string::npos) << error;
  EXPECT_EQ(bxtest::read_file(file), "new");
}

// Another user's link at a free name in a sticky folder open to all (as the
// system's temporary folder is) made root's save write where the link
// pointed: over a file only root may write, or a new file in a folder only
// root may write. Such a link is refused, as the kernel refuses it; a link
// of the saver or of the folder's owner, or in a folder without the sticky
// bit, is followed.
TEST(AtomicSave, AnotherUsersLinkInAStickyFolderOpenToAllIsNotFollowed) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no link of another user can be made";
  const unsigned nobody = bxtest::unprivileged_uid();
  struct Case {
    const char* what;
    unsigned folder_owner;
    unsigned folder_mode;
    unsigned link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in root's sticky folder", 0, 01777, nobody, false},
      {"the saver's own link there", 0, 01777, 0, true},
      {"the folder owner's link in its sticky folder", nobody, 01777, nobody, true},
      {"another user's link in a folder open to all, not sticky", 0, 0777, nobody, true},
  };
  for (const Case& c : cases) {
    for (const bool target_exists : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (target_exists ? ", to a file" : ", to a free name"));
      bxtest::TempDir dir;
      const fs::path own = dir.path() / "root-only";
      fs::create_directories(own);
      ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
      const fs::path victim = own / "victim.json";
      if (target_exists) make_file(victim, "root's", {0, 0, 0600});
      const fs::path folder = dir.path() / "shared";
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
      const fs::path link = folder / "m.json";
      fs::create_symlink("../root-only/victim.json", link);
      ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

      std::string error;
      const bool saved = bx::platform::replace_file_atomically(link.string(), "planted", error);
      EXPECT_TRUE(fs::is_symlink(link));
      if (c.followed) {
        EXPECT_TRUE(saved) << error;
        EXPECT_EQ(bxtest::read_file(victim), "planted");
        continue;
      }
      EXPECT_FALSE(saved) << "wrote through the link";
      EXPECT_NE(error.find("will not follow the link " + link.string()), std::string::npos) << error;
      EXPECT_NE(error.find("uid " + std::to_string(nobody)), std::string::npos) << error;
      EXPECT_EQ(fs::exists(victim), target_exists);
      if (target_exists) {
        EXPECT_EQ(bxtest::read_file(victim), "root's");
      }
      EXPECT_EQ(bx::platform::saved_file_of(link.string()), link.string())
          << "a reader looks beside the link";
    }
  }
}

// The temporary names were numbered from 0 in each process: another user
// who knew the process's id could take the next thousand names in a folder
// open to all and make every save of the file fail ("File exists").
TEST(AtomicSave, NamesAnotherUserTookAheadDoNotBlockASave) {
  bxtest::TempDir dir;
  const fs::path path = dir.write("m.json", "old");
  const std::string next = bx::platform::next_temporary_path(path.string());
  const size_t dash = next.rfind('-');
  ASSERT_NE(dash, std::string::npos) << next;
  const std::string stem = next.substr(0, dash + 1);
  const unsigned long long first = std::stoull(next.substr(dash + 1));
  for (unsigned long long n = first; n < first + 1000; ++n) {
    std::ofstream(stem + std::to_string(n)) << "taken";
  }
  std::string error;
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
  EXPECT_EQ(bxtest::read_file(path), "new");
}

// A group writer, who cannot give a new file the file's owner, saves in
// place behind a copy of the old content. The copy kept what the folder's
// default ACL granted a named user, and the group read it was given then
// raised the ACL's mask: that user read the old content of a file it may
// not read, for as long as a cut-short save left the copy.
TEST(AtomicSave, AFoldersDefaultAclOpensNoCopyOfTheOldContent) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no second user to try the copy";
  const unsigned nobody = bxtest::unprivileged_uid();
  constexpr unsigned kOwnerUid = 65533, kWriterUid = 65532, kGroup = 4321;
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  const std::vector<AclEntry> lets_nobody_in = {
      {kUserObj, 7, 0}, {kUser, 6, nobody}, {kGroupObj, 7, 0}, {kMask, 7, 0}, {kOther, 5, 0}};
  if (!set_acl(folder, lets_nobody_in, "system.posix_acl_default")) {
    GTEST_SKIP() << "the file system under " << dir.path() << " refuses ACLs: " << std::strerror(errno);
  }
  const fs::path file = folder / "m.json";
  const std::string old_content = "old " + std::string(296, 'o');
  make_file(file, old_content, {kOwnerUid, kGroup, 0660});
  ASSERT_EQ(bxtest::save_cut_short(file, "new " + std::string(196, 'n'), kWriterUid, kWriterUid, {kGroup}),
            "");
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".rollback", 0) == 0) copies.push_back(entry.path());
  }
  ASSERT_FALSE(copies.empty()) << "the cut-short save left no copy";
  const auto tried = bxtest::run_unprivileged([&](std::string& text) {
    for (const fs::path& path : copies) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) text += path.filename().string() + " ";
      if (fd >= 0) ::close(fd);
    }
    return true;
  });
  ASSERT_TRUE(tried.ran) << tried.text;
  EXPECT_EQ(tried.text, "") << nobody << " read the old content of " << file;
  EXPECT_EQ(bxtest::read_file(file).substr(0, 4), "new ") << "the save was not cut short in place";
}

// A process that may write a file held its lock, and the machine's reads
// and saves of it waited without end: a start could hang. They wait for a
// while (shortened here), then refuse with why; once the lock is let go
// they go on. A lock for reading holds up only a save that must write into
// the file (here, one with a second link).
TEST(AtomicSave, ALockHeldTooLongIsRefusedNotWaitedFor) {
  bxtest::TempDir dir;
  const fs::path path = dir.write("m.json", "old");
  fs::create_hard_link(path, dir.path() / "second-name.json");
  struct WaitRestored {
    ~WaitRestored() { bx::platform::set_lock_wait(std::chrono::seconds(10)); }
  } restored;
  bx::platform::set_lock_wait(std::chrono::milliseconds(50));
  for (const short held : {F_WRLCK, F_RDLCK}) {
    SCOPED_TRACE(held == F_WRLCK ? "held for a save" : "held for a read");
    // Another open of the file: its lock excludes this process's own, as
    // another process's would.
    int holder = ::open(path.c_str(), (held == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = held;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    const auto let_go = [&holder] {
      if (holder >= 0) ::close(holder);
      holder = -1;
    };
    std::string content;
    bx::platform::FileRead read;
    std::string error;
    bool saved = true;
    EXPECT_TRUE(bxtest::returns_within(
        30,
        [&] {
          read = bx::platform::read_saved_file(path.string(), content, 1 << 20);
          saved = bx::platform::replace_file_atomically(path.string(), "new", error);
        },
        let_go))
        << "waited for the lock without end";
    if (held == F_WRLCK) {
      EXPECT_EQ(read.refusal, bx::platform::FileRefusal::kLocked);
      EXPECT_EQ(read.why().rfind("is locked by another process - ", 0), 0u) << read.why();
    } else {
      EXPECT_TRUE(read.ok()) << "readers share the lock: " << read.why();
      EXPECT_EQ(content, "old");
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(error.rfind(path.string() + " is locked by another process - ", 0), 0u) << error;
    EXPECT_EQ(bxtest::read_file(path), "old");
    let_go();
  }
  std::string error;
  EXPECT_TRUE(bx::platform::replace_file_atomically(path.string(), "new", error)) << error;
  std::string content;
  EXPECT_TRUE(bx::platform::read_saved_file(path.string(), content, 1 << 20).ok());
  EXPECT_EQ(content, "new");
}

// Any user who may read a file may take a lock on it: one who may only read
// root's machine file held it, and the machine's reads of it waited and
// were refused, as were its saves. No lock such a user can take holds up a
// read, of a whole file or of one whose save was cut short (read whole from
// its old content meanwhile, put back once the lock is gone), nor a save
// that renames a new file into place.
TEST(AtomicSave, ALockOfAUserWhoMayOnlyReadHoldsUpNoReadNorARenamingSave) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no second user to hold the lock";
  const unsigned reader = bxtest::unprivileged_uid();
  const std::string old_content = "old " + std::string(296, 'o');
  const bxtest::HeldLock kinds[] = {bxtest::HeldLock::kFlockExclusive, bxtest::HeldLock::kFlockShared,
                                    bxtest::HeldLock::kRecordRead, bxtest::HeldLock::kOpenFileRead};
  for (const bxtest::HeldLock kind : kinds) {
    SCOPED_TRACE(std::string("uid ") + std::to_string(reader) + " holds " + bxtest::held_lock_name(kind));
    bxtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path whole = dir.write("m.json", "old"), cut = dir.write("cut.json", old_content);
    fs::create_hard_link(cut, dir.path() / "cut-second-name.json");  // saved in place
    ASSERT_EQ(bxtest::save_cut_short(cut, "new " + std::string(196, 'n')), "");
    for (const fs::path& p : {whole, cut}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    const bxtest::FileLockHolder on_whole(whole.string(), kind, reader, reader);
    const bxtest::FileLockHolder on_cut(cut.string(), kind, reader, reader);
    ASSERT_TRUE(on_whole.held()) << on_whole.why();
    ASSERT_TRUE(on_cut.held()) << on_cut.why();
    std::string content;
    bx::platform::FileRead read = bx::platform::read_saved_file(whole.string(), content, 1 << 20);
    EXPECT_TRUE(read.ok() && content == "old") << read.why();
    std::string error;
    EXPECT_TRUE(bx::platform::replace_file_atomically(whole.string(), "new", error)) << error;
    EXPECT_EQ(bxtest::read_file(whole), "new");
    read = bx::platform::read_saved_file(cut.string(), content, 1 << 20);
    EXPECT_TRUE(read.ok() && content == old_content) << read.why() << content.substr(0, 20);
    ASSERT_TRUE(on_cut.let_go());
    read = bx::platform::read_saved_file(cut.string(), content, 1 << 20);
    EXPECT_TRUE(read.ok() && content == old_content) << read.why() << content.substr(0, 20);
    EXPECT_TRUE(bxtest::read_file(cut) == old_content) << "not put back once the lock was gone";
  }
}

// A user an ACL lets write a file (not its owner: it saves in place) kept
// the old content in a copy whose group could read it, as the mode's group
// bits, which under an ACL are its mask, let the named user write. A member
// of the file's group whom the ACL keeps out read the old content there
// during every such save, and after one cut short until it was put back. A
// copy that cannot carry the file's ACL is its owner's alone.
TEST(AtomicSave, ACopyThatCannotCarryTheFilesAclIsItsOwnersAlone) {
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: no second user to try the copy";
  constexpr unsigned kWriter = 65532, kKeptOut = 65531, kGroup = 4321;
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  const fs::path file = folder / "m.json";
  const std::string old_content = "old " + std::string(296, 'o');
  make_file(file, old_content, {0, kGroup, 0660});
  if (!set_acl(file,
               {{kUserObj, 6, 0}, {kUser, 6, kWriter}, {kGroupObj, 0, 0}, {kMask, 6, 0}, {kOther, 0, 0}})) {
    GTEST_SKIP() << "the file system under " << dir.path() << " refuses ACLs: " << std::strerror(errno);
  }
  const auto opened_by = [&](unsigned uid) {
    return bxtest::run_as(uid, uid,
                          [&](std::string& text) {
                            for (const auto& entry : fs::directory_iterator(folder)) {
                              const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                              if (fd >= 0) text += entry.path().filename().string() + " ";
                              if (fd >= 0) ::close(fd);
                            }
                            return true;
                          },
                          {kGroup});
  };
  const bxtest::UnprivilegedRun kept_out = opened_by(kKeptOut);
  ASSERT_TRUE(kept_out.ran) << kept_out.text;
  ASSERT_EQ(kept_out.text, "") << "the ACL does not keep " << kKeptOut << " out of the file";
  ASSERT_EQ(bxtest::save_cut_short(file, "new " + std::string(196, 'n'), kWriter, kWriter, {kGroup}), "");
  const bxtest::UnprivilegedRun tried = opened_by(kKeptOut);
  ASSERT_TRUE(tried.ran) << tried.text;
  EXPECT_EQ(tried.text, "") << kKeptOut << " read the old content of " << file;
  const bxtest::UnprivilegedRun by_writer = opened_by(kWriter);
  EXPECT_NE(by_writer.text.find(".rollback"), std::string::npos) << "the copy is not its owner's either";
  std::string content;
  const bx::platform::FileRead read = bx::platform::read_saved_file(file.string(), content, 1 << 20);
  EXPECT_TRUE(read.ok() && content == old_content) << read.why();
}

}  // namespace
