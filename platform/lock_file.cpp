/*
 * Holds an exclusive flock through an open descriptor and lets the holder write text into the
 * locked file. acquire() opens the path with RegularFileWriter and keeps the descriptor in fd_
 * only once it is locked; write_content() needs that descriptor, and release() or the destructor
 * gives the lock up. The free functions are small helpers for reading, folders, error texts and
 * the process itself.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/regular_file.h"

namespace bx::platform {

LockFile::~LockFile() { release(); }

LockOutcome LockFile::acquire(const std::string& path) {
  // A lock held before is given up first, even when the new attempt then fails.
  release();
  error_ = 0;
  refusal_ = FileRefusal::kNone;
  // A pipe or a device at the path is refused: the lock is a regular file.
  RegularFileWriter file(path, WriteMode::kKeep);
  if (!file.is_open()) {
    error_ = file.error();
    if (file.refusal() == FileRefusal::kDirectory || file.refusal() == FileRefusal::kNotRegular)
      refusal_ = file.refusal();
    return LockOutcome::Failed;
  }
  // Takes the descriptor out of file, whose destructor would otherwise close it and drop the lock.
  const int fd = file.release();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    ::close(fd);
    return error_ == EWOULDBLOCK ? LockOutcome::Held : LockOutcome::Failed;
  }
  fd_ = fd;
  return LockOutcome::Locked;
}

bool LockFile::write_content(const std::string& text) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // Writes at an explicit offset, so each call starts again from 0 wherever the last one ended.
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Cut only after the write: "67" over "12345" reads "67345" until the length is set to 2.
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0 || ::fsync(fd_) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

void LockFile::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of this open drops the flock
    fd_ = -1;
  }
}

std::string LockFile::failure_text() const {
  // The refusal goes first, because error_ can be 0 then and its text would name no cause.
  if (refusal_ != FileRefusal::kNone) return file_refusal_text(refusal_);
  return error_text(error_);
}

std::string read_file_start(const std::string& path, size_t max_bytes, bool* ok) {
  std::string text;
  const FileRead read = read_regular_file_start(path, text, max_bytes);
  if (ok) *ok = read.ok();
  return text;
}

bool create_folders(const std::string& path, int* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    if (error) *error = ec.value();
    return false;
  }
  if (!std::filesystem::is_directory(path, ec)) {
    if (error) *error = ENOTDIR;
    return false;
  }
  return true;
}

std::string error_text(int error) { return std::system_category().message(error); }

std::string executable_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink adds no terminating zero, so the text is built from the count n.
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace bx::platform
