#pragma once
// What a file looked like when it was read, so a cache can tell whether it
// changed since: size, modification and change times to the nanosecond, and
// identity (an editor that saves by renaming gives the path a new inode).

#include <cstdint>
#include <string>

namespace bx::platform {

struct FileStamp {
  bool ok = false;  // the status query succeeded
  int64_t size = -1;
  int64_t mtime_ns = -1;
  int64_t ctime_ns = -1;
  uint64_t inode = 0;
  uint64_t device = 0;

  // Two stamps match only when both queries succeeded and nothing differs.
  bool matches(const FileStamp& other) const {
    return ok && other.ok && size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns &&
           inode == other.inode && device == other.device;
  }
};

// The stamp of the file at path (symbolic links followed); ok is false when
// the path is empty or the query failed.
FileStamp file_stamp(const std::string& path);
// The stamp of an open file descriptor.
FileStamp descriptor_stamp(int fd);

}  // namespace bx::platform
