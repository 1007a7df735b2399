#include "platform/save_rollback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace bx::platform {
namespace {

void say(const std::string& text) {
  const std::string line = "[bxcore] " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// A cut-short save that cannot be put right is told of once per process,
// however often its file is read meanwhile.
void say_once(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string>* said = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(text).second) return;
  }
  say(text);
}

}  // namespace

bool read_whole(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

std::string folder_of(const std::string& file) {
  const size_t cut = file.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : file.substr(0, cut);
}

std::string rollback_path(const std::string& folder, uint64_t inode) {
  return folder + "/.rollback-" + std::to_string(inode);
}

bool lock_file(int fd, bool exclusive) {
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool write_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

bool rewrite_in_place(int fd, std::string_view bytes) { return write_at(fd, bytes, 0); }

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

bool has_rollback(int fd, const std::string& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  struct stat copy {};
  return ::lstat(rollback_path(folder_of(file), st.st_ino).c_str(), &copy) == 0 && S_ISREG(copy.st_mode);
}

TakenBack take_back_cut_short_save(int fd, const std::string& file, bool writable) {
  TakenBack out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  const std::string folder = folder_of(file);
  const std::string copy = rollback_path(folder, st.st_ino);
  struct stat seen {};
  if (::lstat(copy.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return out;
  out.found = true;
  const int copy_fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (copy_fd < 0 || ::fstat(copy_fd, &opened) != 0 || opened.st_ino != seen.st_ino ||
      !read_whole(copy_fd, out.content)) {
    const int err = copy_fd < 0 ? errno : EIO;
    if (copy_fd >= 0) ::close(copy_fd);
    out.content.clear();
    say_once(file + ": a save of this file was cut short, and its old content in " + copy +
             " cannot be read (" + std::strerror(err) +
             "); the file is read as it is and may be incomplete - a user who may read the copy "
             "puts it back by opening the file");
    return out;
  }
  ::close(copy_fd);
  out.readable = true;
  if (!writable) {
    say_once(file + ": a save of this file was cut short; its old content is read from " + copy +
             ", since this user may not write the file - a user who may puts it back by opening it");
    return out;
  }
  if (!rewrite_in_place(fd, out.content) || ::ftruncate(fd, static_cast<off_t>(out.content.size())) != 0 ||
      ::fsync(fd) != 0) {
    const int err = errno;
    say_once(file + ": a save of this file was cut short, and putting its old content back from " + copy +
             " failed (" + std::strerror(err) + "); it is read from there until it can be put back");
    return out;
  }
  struct stat still {};
  if (::lstat(copy.c_str(), &still) == 0 && still.st_ino == seen.st_ino && still.st_dev == seen.st_dev) {
    (void)::unlink(copy.c_str());
    sync_folder(folder);
  }
  out.restored = true;
  say(file + ": a save of this file was cut short; its old content was put back from " + copy);
  return out;
}

}  // namespace bx::platform
