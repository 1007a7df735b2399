// A save in place keeps the old content beside the file until the new one is
// whole, and only the save of this very file that was cut short is ever
// taken back from it. Whatever another user leaves beside the file, and
// whatever was saved since through another name, a reader gets the file's
// whole content or an error that says what to do: never a mix, never bytes
// the file did not hold.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/sha256.h"
#include "support/cut_short_save.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace rollback_test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;  // owns the machine file in most cases
constexpr unsigned kOther = 65533;   // a second user beside it
constexpr unsigned kShared = 4321;   // a group both may be in

const std::string kOld = "old " + std::string(296, 'o');
const std::string kNew = "new " + std::string(196, 'n');
const std::string kLater = "later " + std::string(94, 'l');

// A file with the given content, owner, group and mode.
void make(const fs::path& path, const std::string& text, unsigned uid, unsigned gid, unsigned mode) {
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_folder(const fs::path& path, unsigned uid, unsigned gid, unsigned mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct User {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
};
const User kRoot{0, 0, {}};

// What read_saved_file gives a user.
struct Read {
  bool ran = false;
  bool ok = false;
  std::string text;  // the content read, or why it was not
};

Read read_as(const fs::path& path, const User& user) {
  const auto piece = [&](std::string& text) {
    std::string content;
    const bx::platform::FileRead read = bx::platform::read_saved_file(path.string(), content, 1 << 20);
    text = read.ok() ? content : read.why();
    return read.ok();
  };
  Read out;
  if (user.uid == 0) {
    out.ran = true;
    out.ok = piece(out.text);
    return out;
  }
  const bxtest::UnprivilegedRun run = bxtest::run_as(user.uid, user.gid, piece, user.groups);
  out.ran = run.ran;
  out.ok = run.result;
  out.text = run.text;
  return out;
}

bool save_as(const fs::path& path, const std::string& bytes, const User& user, std::string& error) {
  const auto piece = [&](std::string& text) {
    return bx::platform::replace_file_atomically(path.string(), bytes, text);
  };
  if (user.uid == 0) return piece(error);
  const bxtest::UnprivilegedRun run = bxtest::run_as(user.uid, user.gid, piece, user.groups);
  error = run.text;
  return run.ran && run.result;
}

// The names beside the file that a save keeps old content under.
std::vector<fs::path> rollback_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".rollback", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

// Compared as flags, with a short view: a failure would print whole files.
std::string head(const std::string& text) {
  return text.substr(0, 60) + " (" + std::to_string(text.size()) + " bytes)";
}

// Mounts ramfs at `where`, in a child with mounts of its own; false with a
// "skip: ..." text where it cannot, or where ramfs keeps extended attributes.
bool mount_ramfs_without_attributes(const fs::path& where, std::string& text) {
  if (::mount("bxtest", where.c_str(), "ramfs", 0, "mode=0755") != 0) {
    text = std::string("skip: cannot mount ramfs: ") + std::strerror(errno);
    return false;
  }
  const fs::path probe = where / "probe";
  std::ofstream(probe) << "x";
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP) {
    text = "skip: ramfs keeps extended attributes here";
    return false;
  }
  return true;
}

#define SKIP_UNLESS_ROOT() \
  if (!bxtest::running_as_root()) GTEST_SKIP() << "not run as root: files of other users cannot be made"

// A save cut short leaves the new content's head over the old content. Every
// reader gets the whole old content back, or an error that names the file
// and what to do: through a hard link in another folder (which did not find
// the old content), and when it may read the file but not the old content
// kept beside it, or that was removed (both read the mix as good).
TEST(SaveRollback, AReaderOfACutShortSaveGetsTheWholeOldContentOrAnError) {
  SKIP_UNLESS_ROOT();
  const User owner{kNobody, kNobody, {}};
  const User group_reader{kOther, kOther, {0}};  // may read the file (group 0), not write it
  struct Case {
    const char* what;
    User saver;
    User reader;
    bool through_other_folder;
    bool copy_removed;
    bool gets_old;  // else an error
  };
  const Case cases[] = {
      {"root reads through the saver's name", owner, kRoot, false, false, true},
      {"root reads through a hard link in another folder", owner, kRoot, true, false, true},
      {"a reader who may read the file but not the old content kept by its owner", owner, group_reader, false,
       false, false},
      {"a reader who may read root's copy of the old content but not write the file", kRoot, group_reader,
       false, false, true},
      {"the old content kept beside the file was removed", owner, kRoot, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    make_folder(a, kNobody, kNobody, 0755);
    make_folder(b, 0, 0, 0755);
    const fs::path file = a / "m.txt", link = b / "m.txt";
    // Of a group its owner is not in: not even the owner's save can rename a new file over it.
    make(file, kOld, kNobody, 0, 0640);
    fs::create_hard_link(file, link);
    ASSERT_EQ(bxtest::save_cut_short(file, kNew, c.saver.uid, c.saver.gid), "");
    const std::string mix = bxtest::half_saved(kOld, kNew);
    ASSERT_TRUE(bxtest::read_file(file) == mix) << head(bxtest::read_file(file));
    if (c.copy_removed) {
      for (const fs::path& copy : rollback_copies(a)) fs::remove(copy);
    }
    const fs::path name = c.through_other_folder ? link : file;
    const Read read = read_as(name, c.reader);
    ASSERT_TRUE(read.ran) << read.text;
    if (c.gets_old) {
      EXPECT_TRUE(read.ok && read.text == kOld) << head(read.text);
    } else {
      EXPECT_FALSE(read.ok) << "read as good: " << head(read.text);
      EXPECT_NE(read.text.find(name.string()), std::string::npos) << head(read.text);
      EXPECT_NE(read.text.find("cut short"), std::string::npos) << head(read.text);
    }
    // Root, who may read and write everything, puts the old content back
    // unless it is gone.
    const Read by_root = read_as(file, kRoot);
    EXPECT_EQ(by_root.ok, !c.copy_removed) << head(by_root.text);
    EXPECT_TRUE(bxtest::read_file(link) == (c.copy_removed ? mix : kOld)) << head(bxtest::read_file(link));
    if (c.copy_removed) {
      // Nor is it saved over: kept as the old content of that save, the mix
      // would be put back as whole. Once the file is put right, it is.
      std::string error;
      EXPECT_FALSE(save_as(file, kLater, kRoot, error)) << "saved over a half-written file";
      EXPECT_NE(error.find("cut short"), std::string::npos) << error;
      EXPECT_TRUE(bxtest::read_file(file) == mix) << head(bxtest::read_file(file));
      (void)::removexattr(file.c_str(), "user.brennix.rollback");
      EXPECT_TRUE(save_as(file, kLater, kRoot, error)) << error;
      EXPECT_TRUE(bxtest::read_file(link) == kLater) << head(bxtest::read_file(link));
    }
  }
}

// A save cut short through one name, then a save through a hard link in
// another folder that succeeded: the next read through the first name put
// the old content back over the later save.
TEST(SaveRollback, ASaveThroughAnotherNameAfterACutShortOneStays) {
  bxtest::TempDir dir;
  const fs::path file = dir.write("a/m.txt", kOld), link = dir.path() / "b" / "m.txt";
  fs::create_directories(link.parent_path());
  fs::create_hard_link(file, link);
  ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
  std::string error;
  ASSERT_TRUE(bx::platform::replace_file_atomically(link.string(), kLater, error)) << error;
  for (const fs::path& name : {file, link}) {
    SCOPED_TRACE(name.string());
    const Read read = read_as(name, kRoot);
    EXPECT_TRUE(read.ok && read.text == kLater) << head(read.text);
  }
  EXPECT_TRUE(bxtest::read_file(file) == kLater) << head(bxtest::read_file(file));
  EXPECT_TRUE(rollback_copies(file.parent_path()).empty());
  EXPECT_TRUE(rollback_copies(link.parent_path()).empty());
}

bool has_mark(const fs::path& file) {
  return ::getxattr(file.c_str(), "user.brennix.rollback", nullptr, 0) >= 0;
}

// A save killed after its last write but before its flush leaves a whole
// file, perhaps whole only in memory. Its reader removed the mark and the
// copy without flushing it: a power cut then left a mix on disk that nothing
// could take back. The file must be flushed while both are still there.
TEST(SaveRollback, AWholeFileIsOnDiskBeforeItsCutShortSaveIsForgotten) {
  for (const std::string& whole : {kOld, kNew}) {
    SCOPED_TRACE(whole == kOld ? "holding the old content" : "holding the new content");
    bxtest::TempDir dir;
    const fs::path file = dir.write("m.txt", kOld);
    fs::create_hard_link(file, dir.path() / "n.txt");  // a second link: saved in place
    ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);  // keeps the mark
      out << whole;
    }
    ASSERT_TRUE(has_mark(file));
    std::vector<std::string> flushes;
    bx::platform::set_save_watch([&](bx::platform::SaveMoment moment, const std::string& path) {
      if (moment != bx::platform::SaveMoment::kCutShortFlushed) return;
      flushes.push_back(fs::path(path).filename().string() + ": " +
                        std::to_string(rollback_copies(dir.path()).size()) + " copy, mark " +
                        (has_mark(file) ? "kept" : "gone"));
    });
    const Read read = read_as(file, kRoot);
    bx::platform::set_save_watch(nullptr);
    EXPECT_TRUE(read.ok && read.text == whole) << head(read.text);
    EXPECT_EQ(flushes, std::vector<std::string>{"m.txt: 1 copy, mark kept"});
    EXPECT_FALSE(has_mark(file));
    EXPECT_TRUE(rollback_copies(dir.path()).empty());
  }
}

// The folder of a file whose save was cut short is moved away (renamed, or
// copied with its files' attributes and removed, as a restore does): the
// copy was looked for only where the folder had been, so an intact old
// content was refused, with advice that threw it away.
TEST(SaveRollback, ACutShortSaveIsTakenBackAfterItsFolderMoved) {
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "copied elsewhere with its attributes" : "renamed");
    bxtest::TempDir dir;
    const fs::path before = dir.path() / "before", after = dir.path() / "after";
    const fs::path file = dir.write("before/m.txt", kOld);
    fs::create_hard_link(file, before / "n.txt");  // a second link: saved in place
    ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
    if (restored) {
      fs::create_directories(after);
      for (const fs::path& copy : rollback_copies(before)) fs::copy_file(copy, after / copy.filename());
      fs::copy_file(file, after / "m.txt");
      std::string mark(4096, '\0');
      const ssize_t size = ::getxattr(file.c_str(), "user.brennix.rollback", mark.data(), mark.size());
      ASSERT_GT(size, 0);
      ASSERT_EQ(::setxattr((after / "m.txt").c_str(), "user.brennix.rollback", mark.data(),
                           static_cast<size_t>(size), 0),
                0);
      fs::remove_all(before);
    } else {
      fs::rename(before, after);
    }
    const Read read = read_as(after / "m.txt", kRoot);
    EXPECT_TRUE(read.ok && read.text == kOld) << head(read.text);
    EXPECT_TRUE(bxtest::read_file(after / "m.txt") == kOld) << head(bxtest::read_file(after / "m.txt"));
    EXPECT_FALSE(has_mark(after / "m.txt"));
    EXPECT_TRUE(rollback_copies(after).empty());
  }
}

// A file put at the copy's name after the copy was read and put back is no
// part of the cut-short save: it was removed with the copy's name, as the
// check that the name still held the copy read compared the file with
// itself.
TEST(SaveRollback, AFilePutInTheCopysPlaceAfterItWasReadStays) {
  bxtest::TempDir dir;
  const fs::path file = dir.write("m.txt", kOld);
  fs::create_hard_link(file, dir.path() / "n.txt");  // a second link: saved in place
  ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
  const std::vector<fs::path> copies = rollback_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string other = "another file at the copy's name";
  bx::platform::set_save_watch([&](bx::platform::SaveMoment moment, const std::string&) {
    if (moment != bx::platform::SaveMoment::kCutShortFlushed) return;
    dir.write("other.txt", other);
    fs::rename(dir.path() / "other.txt", copies[0]);
  });
  const Read read = read_as(file, kRoot);
  bx::platform::set_save_watch(nullptr);
  EXPECT_TRUE(read.ok && read.text == kOld) << head(read.text);
  EXPECT_TRUE(bxtest::read_file(file) == kOld) << head(bxtest::read_file(file));
  EXPECT_TRUE(fs::exists(copies[0]) && bxtest::read_file(copies[0]) == other) << copies[0];
}

// A read refused for a cut-short save that cannot be taken back gives why to
// its caller, which reports it: the reader printed the same text as well.
TEST(SaveRollback, ARefusedReadLeavesTheReportToItsCaller) {
  bxtest::TempDir dir;
  const fs::path file = dir.write("m.txt", kOld);
  fs::create_hard_link(file, dir.path() / "n.txt");  // a second link: saved in place
  ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
  for (const fs::path& copy : rollback_copies(dir.path())) fs::remove(copy);
  std::string content;
  testing::internal::CaptureStderr();
  const bx::platform::FileRead read = bx::platform::read_saved_file(file.string(), content, 1 << 20);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.why().find("cut short"), std::string::npos) << read.why();
  EXPECT_EQ(printed, "");
}

const std::string kFresh = "fresh " + std::string(50, 'f');

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file whose save was cut short, with a second link (saved in place).
void cut_short_with_a_second_link(const bxtest::TempDir& dir, fs::path& file, fs::path& second) {
  file = dir.write("m.txt", kOld);
  second = dir.path() / "n.txt";
  fs::create_hard_link(file, second);
  ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
}

// A file put in the place of one whose save was cut short is no part of that
// save: here one renamed there from outside.
TEST(SaveRollback, AFileThatTookTheCutShortFilesPlaceKeepsItsContent) {
  bxtest::TempDir dir;
  fs::path file, second;
  ASSERT_NO_FATAL_FAILURE(cut_short_with_a_second_link(dir, file, second));
  dir.write("fresh.txt", kFresh);
  fs::rename(dir.path() / "fresh.txt", file);
  const Read read = read_as(file, kRoot);
  EXPECT_TRUE(read.ok && read.text == kFresh) << head(read.text);
  EXPECT_TRUE(bxtest::read_file(file) == kFresh) << head(bxtest::read_file(file));
  // The file whose save it was, still at its other name, is whole again.
  const Read old = read_as(second, kRoot);
  EXPECT_TRUE(old.ok && old.text == kOld) << head(old.text);
}

// Nor is one made anew that takes the old file's inode number (the copy was
// found by that number and put back over it).
TEST(SaveRollback, AFileMadeAnewWithTheCutShortFilesInodeNumberKeepsItsContent) {
  bxtest::TempDir dir;
  fs::path file, second;
  ASSERT_NO_FATAL_FAILURE(cut_short_with_a_second_link(dir, file, second));
  const ino_t old_inode = inode_of(file);
  fs::remove(file);
  fs::remove(second);
  // Most file systems give the number just freed to the next new file,
  // unless another process took it first: a few tries.
  for (int n = 0; n < 20 && inode_of(file) != old_inode; ++n) {
    dir.write("candidate.txt", kFresh);
    if (inode_of(dir.path() / "candidate.txt") == old_inode || n == 19) {
      fs::rename(dir.path() / "candidate.txt", file);
    } else {
      fs::rename(dir.path() / "candidate.txt", dir.path() / ("aside" + std::to_string(n)));
    }
  }
  if (inode_of(file) != old_inode) {
    GTEST_SKIP() << "no new file under " << dir.path()
                 << " took the freed inode number in 20 tries (a file system that does not reuse them, as "
                    "tmpfs): nothing to try";
  }
  const Read read = read_as(file, kRoot);
  EXPECT_TRUE(read.ok && read.text == kFresh) << head(read.text);
  EXPECT_TRUE(bxtest::read_file(file) == kFresh) << head(bxtest::read_file(file));
}

// In a sticky folder, a user who may write another user's file put its old
// content back but could not remove the copy, and took that for done: every
// later read put it back again, and its own save could not keep the old
// content under the copy's name, which the other user held.
TEST(SaveRollback, InAStickyFolderAReaderWhoMayNotRemoveTheCopyStillSavesLater) {
  SKIP_UNLESS_ROOT();
  const User owner{kOther, kOther, {}}, writer{kNobody, kNobody, {}};
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "sticky";
  make_folder(folder, 0, 0, 01777);
  const fs::path file = folder / "m.txt";
  make(file, kOld, kOther, kOther, 0666);
  fs::create_hard_link(file, folder / "n.txt");
  ASSERT_EQ(bxtest::save_cut_short(file, kNew, owner.uid, owner.gid), "");
  Read read = read_as(file, writer);
  ASSERT_TRUE(read.ran) << read.text;
  EXPECT_TRUE(read.ok && read.text == kOld) << head(read.text);
  std::string error;
  EXPECT_TRUE(save_as(file, kLater, writer, error)) << error;
  for (const User& user : {writer, owner, kRoot}) {
    SCOPED_TRACE("uid " + std::to_string(user.uid));
    read = read_as(file, user);
    EXPECT_TRUE(read.ok && read.text == kLater) << head(read.text);
  }
  EXPECT_TRUE(bxtest::read_file(file) == kLater) << head(bxtest::read_file(file));
}

// A user who may write the folder (not the file) replaced the old content
// kept beside a file whose save was cut short with bytes of its own, of the
// same length: the next read by root wrote them into the file.
TEST(SaveRollback, OldContentAnotherUserPutInTheCopysPlaceIsNeverPutBack) {
  SKIP_UNLESS_ROOT();
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  make_folder(folder, 0, kShared, 0775);
  const fs::path file = folder / "m.txt";
  make(file, kOld, 0, 0, 0644);
  fs::create_hard_link(file, folder / "n.txt");
  ASSERT_EQ(bxtest::save_cut_short(file, kNew), "");
  const std::string mix = bxtest::half_saved(kOld, kNew);
  const auto planted = bxtest::run_as(kNobody, kNobody,
                                      [&](std::string& text) {
                                        for (const fs::path& copy : rollback_copies(folder)) {
                                          const auto size = fs::file_size(copy);
                                          fs::remove(copy);
                                          std::string forged = "{\"max_velocity\": 99999}";
                                          forged.resize(size, ' ');
                                          std::ofstream(copy, std::ios::binary) << forged;
                                          text += copy.filename().string() + " ";
                                        }
                                        return !text.empty();
                                      },
                                      {kShared});
  ASSERT_TRUE(planted.ran && planted.result) << planted.text;
  const Read read = read_as(file, kRoot);
  EXPECT_FALSE(read.ok) << "read as good: " << head(read.text);
  EXPECT_EQ(read.text.find("99999"), std::string::npos) << head(read.text);
  EXPECT_TRUE(bxtest::read_file(file) == mix) << head(bxtest::read_file(file));
}

// A save in place killed after it kept the old content (before its first
// write, or half-way through), then another program wrote the file in
// place (a copy over it; an editor that keeps its links): the next read put
// the old content back over what was written (servoRateHz 4000 written,
// 1000 read and written back). Only what the save itself left is taken
// back: any write after it ended voids its mark.
TEST(SaveRollback, AWriteAfterACutShortSaveEndedIsNeverUndone) {
  const std::string old_text = "{\"servoRateHz\": 1000, \"fill\": \"" + std::string(200, 'o') + "\"}";
  const std::string new_text =
      "{\"servoRateHz\": 1000, \"jogSpeed\": 50, \"fill\": \"" + std::string(150, 'n') + "\"}";
  std::string same_length = old_text;
  same_length.replace(same_length.find("1000"), 4, "4000");
  struct Written {
    const char* what;
    std::string text;  // empty: nothing is written after the save
  };
  const Written writes[] = {{"nothing written after it", ""},
                            {"a copy over it, of another length", "{\"servoRateHz\": 4000}"},
                            {"an editor that keeps its links, the same length", same_length}};
  const std::pair<const char*, bx::platform::SaveMoment> moments[] = {
      {"killed before its first write", bx::platform::SaveMoment::kRollbackKept},
      {"killed half-way", bx::platform::SaveMoment::kHalfRewritten}};
  for (const auto& [when, moment] : moments) {
    for (const Written& w : writes) {
      SCOPED_TRACE(std::string(when) + ", " + w.what);
      bxtest::TempDir dir;
      const fs::path file = dir.write("m.json", old_text);
      fs::create_hard_link(file, dir.path() / "n.json");  // a second link: saved in place
      ASSERT_EQ(bxtest::save_cut_short(file, new_text, 0, 0, {}, moment), "");
      ASSERT_TRUE(has_mark(file));
      if (!w.text.empty()) std::ofstream(file, std::ios::binary | std::ios::trunc) << w.text;
      const std::string expected = w.text.empty() ? old_text : w.text;
      const Read read = read_as(file, kRoot);
      EXPECT_TRUE(read.ok && read.text == expected) << head(read.text);
      EXPECT_TRUE(bxtest::read_file(dir.path() / "n.json") == expected)
          << head(bxtest::read_file(dir.path() / "n.json"));
      EXPECT_FALSE(has_mark(file));
      EXPECT_TRUE(rollback_copies(dir.path()).empty());
      std::string error;
      EXPECT_TRUE(save_as(file, kLater, kRoot, error)) << error;
      EXPECT_TRUE(bxtest::read_file(file) == kLater) << head(bxtest::read_file(file));
    }
  }
}

// A save never leaves a mark without its copy, but a copy removed by hand
// after a kill does: then only a file whose length the save could not have
// left (written after it, as by cp) is kept as it is; any other may be what
// the save left half-written, and is refused as before.
TEST(SaveRollback, AMarkWhoseCopyWasRemovedIsVoidOnlyForALengthTheSaveCouldNotLeave) {
  const std::string another_length = "{\"servoRateHz\": 4000}";
  std::string same_length = kOld;
  same_length.replace(4, 4, "4000");
  struct Case {
    const char* what;
    std::string written;  // empty: nothing written after the save
    bool kept;
  };
  const Case cases[] = {{"nothing written after it: half-written", "", false},
                        {"a copy over it of another length", another_length, true},
                        {"a write into it at a length the save could have left", same_length, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const fs::path file = dir.write("m.json", kOld);
    fs::create_hard_link(file, dir.path() / "n.json");  // saved in place
    ASSERT_EQ(bxtest::save_cut_short(file, kNew, ::geteuid(), ::getegid()), "");
    for (const fs::path& copy : rollback_copies(dir.path())) fs::remove(copy);
    if (!c.written.empty()) std::ofstream(file, std::ios::binary | std::ios::trunc) << c.written;
    const std::string before = bxtest::read_file(file);
    const Read read = read_as(file, kRoot);
    if (c.kept) {
      EXPECT_TRUE(read.ok && read.text == c.written) << head(read.text);
      EXPECT_FALSE(has_mark(file));
    } else {
      EXPECT_FALSE(read.ok) << "read as good: " << head(read.text);
      EXPECT_TRUE(has_mark(file));
    }
    EXPECT_TRUE(bxtest::read_file(file) == before) << head(bxtest::read_file(file));
  }
}

// In a folder only root may write, a member of F's group (who may write F,
// not the folder) read the name of G's copy - G's save in place was cut
// short - and marked F with it, and with a folder that is not there: root's
// next read of F wrote G's old content into F and removed G's copy, and
// with a mark that said F was whole, removed G's copy unread. G stayed
// half-written, refused to every reader for good. A mark on F never touches
// G's copy, nor puts G's content into F.
TEST(SaveRollback, AMarkOnOneFileNeverTouchesAnotherFilesCopy) {
  SKIP_UNLESS_ROOT();
  const User writer{kNobody, kNobody, {kShared}};
  const std::string own = "{\"f\": " + std::string(300, ' ') + "1}";
  for (const bool says_whole : {false, true}) {
    SCOPED_TRACE(says_whole ? "the mark says F is whole" : "the mark names G's copy as F's old content");
    bxtest::TempDir dir;
    const fs::path folder = dir.path() / "machine";
    make_folder(folder, 0, 0, 0755);
    const fs::path f = folder / "f.json", g = folder / "g.json";
    make(f, own, 0, kShared, 0664);
    make(g, kOld, 0, 0, 0644);
    fs::create_hard_link(g, folder / "g-second-name.json");  // saved in place
    ASSERT_EQ(bxtest::save_cut_short(g, kNew), "");
    const std::vector<fs::path> copies = rollback_copies(folder);
    ASSERT_EQ(copies.size(), 1u);
    const auto digest = [](const std::string& text) { return bx::platform::sha256_hex(text); };
    const std::string& claimed_old = says_whole ? own : kOld;
    const std::string mark = "old " + std::to_string(claimed_old.size()) + " " + digest(claimed_old) +
                             "\nnew " + std::to_string(kNew.size()) + " " + digest(kNew) + "\nname " +
                             digest(copies[0].filename().string()) + "\nfolder " +
                             (dir.path() / "nowhere").string();
    const auto marked = bxtest::run_as(
        writer.uid, writer.gid,
        [&](std::string& text) {
          if (::setxattr(f.c_str(), "user.brennix.rollback", mark.data(), mark.size(), 0) == 0) return true;
          text = std::string("cannot mark F: ") + std::strerror(errno);
          return false;
        },
        writer.groups);
    ASSERT_TRUE(marked.ran && marked.result) << marked.text;
    const Read read_f = read_as(f, kRoot);
    if (says_whole) {
      EXPECT_TRUE(read_f.ok && read_f.text == own) << head(read_f.text);
    } else {
      EXPECT_FALSE(read_f.ok && read_f.text == kOld) << "G's old content read as F's";
    }
    EXPECT_TRUE(bxtest::read_file(f) == own) << "F became " << head(bxtest::read_file(f));
    EXPECT_TRUE(fs::exists(copies[0])) << "G's copy was removed by a read of F";
    const Read read_g = read_as(g, kRoot);
    EXPECT_TRUE(read_g.ok && read_g.text == kOld) << head(read_g.text);
    EXPECT_TRUE(bxtest::read_file(g) == kOld) << head(bxtest::read_file(g));
  }
}

// Without marks (ramfs), a file with links in two folders was saved in place
// behind a copy beside one name only: a save through b/ cut short half-way
// was read through a/ as good, and the old content was put back through b/
// over a later save through a/ that had said it was done. Such a file is not
// saved in place there (refused with why, the file unchanged), so no name of
// it is read mixed, and a save that says it is done stays. With its links in
// one folder, beside its copy, it is.
TEST(SaveRollback, WithoutExtendedAttributesAFileLinkedInTwoFoldersIsNeverReadMixed) {
  SKIP_UNLESS_ROOT();
  bxtest::TempDir dir;
  const fs::path mounted = dir.path() / "ramfs";
  fs::create_directories(mounted);
  const User owner{kNobody, kNobody, {}};
  const auto run = bxtest::run_with_own_mounts([&](std::string& text) {
    if (!mount_ramfs_without_attributes(mounted, text)) return false;
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) text += what + "; ";
    };
    for (const User& saver : {kRoot, owner}) {
      const std::string who = "uid " + std::to_string(saver.uid);
      const fs::path a = mounted / (who + "-a"), b = mounted / (who + "-b");
      for (const fs::path& folder : {a, b}) {
        fs::create_directories(folder);
        ::chown(folder.c_str(), saver.uid, saver.gid);
      }
      const fs::path file = a / "m.json", link = b / "m.json";
      std::ofstream(file, std::ios::binary) << kOld;
      ::chown(file.c_str(), kNobody, kNobody);
      fs::create_hard_link(file, link);
      const std::string cut = bxtest::save_cut_short(link, kNew, saver.uid, saver.gid);
      expect(!cut.empty(), "the save by " + who + " through " + link.string() + " was cut short in place");
      expect(cut.find(link.string()) != std::string::npos && cut.find("link") != std::string::npos,
             "the refusal of the save by " + who + " says " + cut);
      std::string latest = kOld;
      for (const fs::path& name : {file, link, file}) {
        const Read read = read_as(name, kRoot);
        expect(read.ok && read.text == latest, "root read " + head(read.text) + " through " + name.string());
        std::string error;
        if (name == link) continue;
        if (save_as(name, kLater, saver, error)) latest = kLater;
      }
      expect(bxtest::read_file(link) == latest, "the file became " + head(bxtest::read_file(link)));
      fs::remove(link);
      fs::create_hard_link(file, a / "second-name.json");
      expect(bxtest::save_cut_short(file, kNew, saver.uid, saver.gid).empty(),
             "with both links beside it, the save by " + who + " was not made in place");
      const Read read = read_as(a / "second-name.json", kRoot);
      expect(read.ok && read.text == latest,
             "root read " + head(read.text) + " after a cut-short save by " + who);
    }
    return text.empty();
  });
  if (run.text.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.text;
  if (!run.ran) GTEST_SKIP() << run.text;
  EXPECT_TRUE(run.result) << run.text;
}

// Where the file system keeps no extended attributes (ramfs here), a save in
// place goes on unmarked, and the copy beside the file is found by its name.
// It is put back only where root, the file's owner or the reader wrote it:
// a copy another user planted in a sticky folder was written into root's
// file. Runs in a mount namespace of its own, where ramfs is mounted.
TEST(SaveRollback, WithoutExtendedAttributesOnlyACopyOfRootTheOwnerOrTheReaderIsPutBack) {
  SKIP_UNLESS_ROOT();
  bxtest::TempDir dir;
  const fs::path mounted = dir.path() / "ramfs";
  fs::create_directories(mounted);
  const std::string forged = "{\"max_velocity\": 99999}";
  const auto run = bxtest::run_with_own_mounts([&](std::string& text) {
    if (!mount_ramfs_without_attributes(mounted, text)) return false;
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) text += what + "; ";
    };
    // Planted beside root's file in a sticky folder, under every name a
    // copy of its could have.
    const fs::path sticky = mounted / "sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);
    const fs::path file = sticky / "m.json";
    std::ofstream(file, std::ios::binary) << kOld;
    struct stat st {};
    ::stat(file.c_str(), &st);
    const std::string inode = std::to_string(st.st_ino);
    const auto planted = bxtest::run_as(kNobody, kNobody, [&](std::string& why) {
      for (const std::string& name :
           {".rollback-" + inode, ".rollback-" + inode + "-0123456789abcdef0123456789abcdef"}) {
        std::ofstream(sticky / name, std::ios::binary) << forged;
        if (!fs::exists(sticky / name)) why += name + " not made; ";
      }
      return why.empty();
    });
    expect(planted.ran && planted.result, "planting: " + planted.text);
    Read read = read_as(file, kRoot);
    expect(read.ok && read.text == kOld,
           "root read " + head(read.text) + " from its file beside planted copies");
    expect(bxtest::read_file(file) == kOld, "root's file became " + head(bxtest::read_file(file)));
    // A save cut short by root, and one by the file's owner, are put back.
    for (const User& saver : {kRoot, User{kNobody, kNobody, {}}}) {
      const fs::path folder = mounted / ("saved-by-" + std::to_string(saver.uid));
      fs::create_directories(folder);
      ::chown(folder.c_str(), saver.uid, saver.gid);
      const fs::path saved = folder / "m.json";
      std::ofstream(saved, std::ios::binary) << kOld;
      ::chown(saved.c_str(), saver.uid, saver.gid);
      fs::create_hard_link(saved, folder / "n.json");
      const std::string cut = bxtest::save_cut_short(saved, kNew, saver.uid, saver.gid);
      expect(cut.empty(), "the save by uid " + std::to_string(saver.uid) + " was not cut short: " + cut);
      read = read_as(saved, kRoot);
      expect(read.ok && read.text == kOld, "root read " + head(read.text) + " after a save by uid " +
                                               std::to_string(saver.uid) + " was cut short");
      expect(rollback_copies(folder).empty(), "the copy stayed after it was put back");
    }
    return text.empty();
  });
  if (run.text.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.text;
  if (!run.ran) GTEST_SKIP() << run.text;
  EXPECT_TRUE(run.result) << run.text;
}

// Where the file system keeps no extended attributes, a copy is trusted only
// where root, the file's owner or the reader wrote it. A group writer (who
// must save in place, as it cannot give a new file the owner) cut short
// half-way left a copy no one else trusts: root and the owner read the mix
// as good. Such a save in place is refused, the file unchanged; the
// owner's save goes on.
TEST(SaveRollback, WithoutExtendedAttributesAGroupWriterDoesNotSaveInPlace) {
  SKIP_UNLESS_ROOT();
  bxtest::TempDir dir;
  const fs::path mounted = dir.path() / "ramfs";
  fs::create_directories(mounted);
  const User owner{kOther, kOther, {kShared}}, writer{kNobody, kNobody, {kShared}};
  const auto run = bxtest::run_with_own_mounts([&](std::string& text) {
    if (!mount_ramfs_without_attributes(mounted, text)) return false;
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) text += what + "; ";
    };
    const fs::path folder = mounted / "shared";
    fs::create_directories(folder);
    ::chown(folder.c_str(), 0, kShared);
    ::chmod(folder.c_str(), 0775);
    const fs::path file = folder / "m.json";
    std::ofstream(file, std::ios::binary) << kOld;
    ::chown(file.c_str(), owner.uid, kShared);
    ::chmod(file.c_str(), 0660);
    (void)bxtest::save_cut_short(file, kNew, writer.uid, writer.gid, writer.groups);
    for (const User& reader : {kRoot, owner}) {
      const Read read = read_as(file, reader);
      expect(read.ok && read.text == kOld, "uid " + std::to_string(reader.uid) + " read " + head(read.text) +
                                               " after the group writer's save was cut short");
    }
    std::string error;
    expect(!save_as(file, kLater, writer, error), "the group writer saved in place unmarked");
    expect(
        error.find("keeps no marks") != std::string::npos && error.find(file.string()) != std::string::npos,
        "the refusal says " + error);
    expect(bxtest::read_file(file) == kOld, "the refused save left " + head(bxtest::read_file(file)));
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      expect(name == "m.json" || name == "probe", "the refused save left " + name);
    }
    expect(save_as(file, kLater, owner, error), "the owner's save failed: " + error);
    expect(bxtest::read_file(file) == kLater, "the owner's save left " + head(bxtest::read_file(file)));
    return text.empty();
  });
  if (run.text.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.text;
  if (!run.ran) GTEST_SKIP() << run.text;
  EXPECT_TRUE(run.result) << run.text;
}

// The owner of a file outside its group may not read the old content a
// group writer's cut-short save kept: the refusal told the owner to read or
// save the file "as its owner". It names what the owner can do.
TEST(SaveRollback, TheRemedyForTheOwnerDoesNotSendItToItsOwner) {
  SKIP_UNLESS_ROOT();
  const User owner{kOther, kOther, {}}, writer{kNobody, kNobody, {kShared}};
  bxtest::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  make_folder(folder, 0, kShared, 0775);
  const fs::path file = folder / "m.txt";
  make(file, kOld, owner.uid, kShared, 0660);
  ASSERT_EQ(bxtest::save_cut_short(file, kNew, writer.uid, writer.gid, writer.groups), "");
  const Read read = read_as(file, owner);
  ASSERT_TRUE(read.ran) << read.text;
  ASSERT_FALSE(read.ok) << head(read.text);
  EXPECT_NE(read.text.find("read or save " + file.string() + " as root"), std::string::npos) << read.text;
  EXPECT_EQ(read.text.find("as its owner"), std::string::npos) << read.text;
  const Read by_root = read_as(file, kRoot);
  EXPECT_TRUE(by_root.ok && by_root.text == kOld) << head(by_root.text);
}

}  // namespace
}  // namespace rollback_test
