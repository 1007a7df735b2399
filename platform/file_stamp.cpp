/*
 * Turns a stat result into a FileStamp, by path or by open descriptor, through one shared helper,
 * so both kinds of stamp can be compared with each other.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace bx::platform {

namespace {

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.ok = true;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

}  // namespace

FileStamp file_stamp(const std::string& path) {
  struct stat st {};
  // The default stamp has ok false and so matches nothing, not even another failed one.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stamp_of(st);
}

FileStamp descriptor_stamp(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return FileStamp{};
  return stamp_of(st);
}

}  // namespace bx::platform
