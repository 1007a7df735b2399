// The platform's way in and out for files named by a path: only a regular
// file is read or written; reads are bounded and end on a stop request.

#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "platform/lock_file.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bx::platform::FileRefusal;

// A log, a profile and a lock file at a path that names a pipe, a socket or
// a folder: nothing is written, the thing stays what it was, and the refusal
// says why. A save renamed a file over a pipe before, and a lock "held" one.
// (No device here: an old writer following a link would replace the device.)
TEST(RegularFile, WritersRefuseWhatIsNoRegularFile) {
  bxtest::TempDir dir;
  struct Case {
    const char* what;
    fs::file_type type;
    const char* why;
  };
  for (const Case& c : {Case{"pipe", fs::file_type::fifo, "is not a regular file"},
                        Case{"socket", fs::file_type::socket, "is not a regular file"},
                        Case{"folder", fs::file_type::directory, "is a directory"}}) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / c.what;
    ASSERT_TRUE(bxtest::make_refused_file(c.what, path));
    bx::platform::RegularFileWriter log(path.string(), bx::platform::WriteMode::kAppend);
    EXPECT_FALSE(log.is_open());
    EXPECT_STREQ(bx::platform::file_refusal_text(log.refusal()), c.why);
    std::string error;
    EXPECT_FALSE(bx::platform::replace_file_atomically(path.string(), "{}\n", error));
    EXPECT_EQ(error, "cannot replace " + path.string() + ": " + c.why);
    bx::platform::LockFile lock;
    EXPECT_EQ(lock.acquire(path.string()), bx::platform::LockOutcome::Failed);
    EXPECT_EQ(lock.failure_text(), c.why);
    EXPECT_EQ(fs::symlink_status(path).type(), c.type);
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

TEST(RegularFile, ReadsAreBoundedAndEndOnAStop) {
  bxtest::TempDir dir;
  const std::string path = dir.write("text", "0123456789").string();
  std::string text;
  auto read = bx::platform::read_regular_file(path, text, 10);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(text, "0123456789");
  EXPECT_TRUE(read.stamp.matches(bx::platform::file_stamp(path)));

  read = bx::platform::read_regular_file(path, text, 9);
  EXPECT_EQ(read.refusal, FileRefusal::kTooLarge);
  EXPECT_EQ(read.why(), "is larger than 9 bytes");
  EXPECT_EQ(text, "");
  read = bx::platform::read_regular_file(path, text, size_t{16} << 20, [] { return true; });
  EXPECT_EQ(read.refusal, FileRefusal::kStopped);
  EXPECT_EQ(text, "");
  read = bx::platform::read_regular_file((dir.path() / "missing").string(), text, 10);
  EXPECT_EQ(read.refusal, FileRefusal::kCannotOpen);
  EXPECT_EQ(read.why(), "");
  EXPECT_EQ(read.error, ENOENT);
  read = bx::platform::read_regular_file_start(path, text, 4);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(text, "0123");
}

}  // namespace
