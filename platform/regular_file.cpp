#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/atomic_file.h"
#include "platform/lock_file.h"
#include "platform/save_rollback.h"

namespace bx::platform {
namespace {

// The most read between two looks at a stop request.
constexpr size_t kReadPiece = size_t{1} << 20;

FileRefusal refusal_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FileRefusal::kDirectory;
  if (!S_ISREG(st.st_mode)) return FileRefusal::kNotRegular;
  return FileRefusal::kNone;
}

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kKiB = size_t{1} << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

FileRefusal check_regular_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return FileRefusal::kCannotOpen;
  const FileRefusal kind = refusal_of(st);
  if (kind != FileRefusal::kNone) return kind;
  return ::access(path.c_str(), R_OK) == 0 ? FileRefusal::kNone : FileRefusal::kCannotOpen;
}

const char* file_refusal_text(FileRefusal refusal) {
  switch (refusal) {
    case FileRefusal::kDirectory:
      return "is a directory";
    case FileRefusal::kNotRegular:
      return "is not a regular file";
    default:
      return "";
  }
}

RegularFileReader::RegularFileReader(const std::string& path) {
  errno = 0;
  refusal_ = check_regular_file(path);
  if (refusal_ != FileRefusal::kNone) {
    if (refusal_ == FileRefusal::kCannotOpen) error_ = errno != 0 ? errno : ENOENT;
    return;
  }
  // Not blocking: should the path have become a pipe since the check, the
  // open does not wait for a writer, and the type is checked again below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    refusal_ = FileRefusal::kCannotOpen;
    return;
  }
  struct stat st {};
  refusal_ = ::fstat(fd, &st) == 0 ? refusal_of(st) : FileRefusal::kCannotOpen;
  if (refusal_ != FileRefusal::kNone) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  stamp_ = descriptor_stamp(fd);
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Up to n bytes from the open file: the count, 0 at the end, -1 on an error.
long read_some(int fd, char* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

}  // namespace

long RegularFileReader::read(char* buffer, size_t n) { return fd_ < 0 ? -1 : read_some(fd_, buffer, n); }

std::string FileRead::why() const {
  switch (refusal) {
    case FileRefusal::kDirectory:
    case FileRefusal::kNotRegular:
      return file_refusal_text(refusal);
    case FileRefusal::kTooLarge:
      return "is larger than " + size_text(limit);
    case FileRefusal::kStopped:
      return "was not read to its end (stopped)";
    case FileRefusal::kReadFailed:
      return "could not be read";
    case FileRefusal::kCutShort:
      return cut_short;
    case FileRefusal::kLocked:
      return locked_text().substr(1);
    case FileRefusal::kPlantedLink:
      return link;
    default:
      return {};
  }
}

namespace {

// The rest of the open file fd (size long when opened), whole, into out
// (empty unless it succeeded).
void read_open_file(int fd, size_t size, std::string& out, size_t limit, const std::function<bool()>& stop,
                    FileRead& result) {
  if (size > limit) {
    result.refusal = FileRefusal::kTooLarge;
    return;
  }
  std::string text;
  // The size is a hint: a sparse file can claim far more than it holds.
  text.reserve(std::min(size, size_t{64} << 20));
  for (;;) {
    if (stop && stop()) {
      result.refusal = FileRefusal::kStopped;
      return;
    }
    // One byte past the limit shows a file that grew beyond it.
    const size_t room = limit - std::min(limit, text.size());
    const size_t want = room < kReadPiece ? room + 1 : kReadPiece;
    const size_t had = text.size();
    text.resize(had + want);
    const long n = read_some(fd, text.data() + had, want);
    if (n < 0) result.error = errno;
    text.resize(had + static_cast<size_t>(std::max(n, 0L)));
    if (n < 0) {
      result.refusal = FileRefusal::kReadFailed;
      return;
    }
    if (text.size() > limit) {
      result.refusal = FileRefusal::kTooLarge;
      return;
    }
    if (n == 0) break;
  }
  out = std::move(text);
  result.refusal = FileRefusal::kNone;
}

FileRead open_for_reading(RegularFileReader& file, size_t limit) {
  FileRead result;
  result.limit = limit;
  result.refusal = file.refusal();
  result.error = file.error();
  result.stamp = file.stamp();
  return result;
}

// Reads the file whose save was cut short, taking the save back first:
// written back where this user may write the file and has it to itself;
// else, under its lock for reading, read whole from its old content.
FileRead read_taken_back(const std::string& path, std::string& out, size_t limit) {
  FileRead result;
  result.limit = limit;
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat st {};
  result.refusal = ::fstat(fd, &st) == 0 ? refusal_of(st) : FileRefusal::kCannotOpen;
  if (result.refusal != FileRefusal::kNone) {
    ::close(fd);
    return result;
  }
  // Readers holding the file do not hold this one up: it reads the old
  // content without writing it back, and the next reader puts it back.
  const Locked locked = lock_file(fd, writable ? LockFor::kWritingOrReading : LockFor::kReading);
  if (locked == Locked::kHeld) {
    ::close(fd);
    result.refusal = FileRefusal::kLocked;
    return result;
  }
  if (locked == Locked::kShared) writable = false;
  TakenBack taken = take_back_cut_short_save(fd, saved_file_of(path), writable, limit);
  result.stamp = descriptor_stamp(fd);
  if (taken.found && !taken.whole) {
    result.refusal = FileRefusal::kCutShort;
    result.cut_short = std::move(taken.error);
  } else if (taken.found) {
    out = std::move(taken.content);
  } else {
    // Taken back meanwhile by another reader: the file as it is.
    const size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    read_open_file(fd, size, out, limit, nullptr, result);
  }
  ::close(fd);
  return result;
}

}  // namespace

FileRead read_regular_file(const std::string& path, std::string& out, size_t limit,
                           const std::function<bool()>& stop) {
  out.clear();
  RegularFileReader file(path);
  FileRead result = open_for_reading(file, limit);
  if (file.is_open()) read_open_file(file.descriptor(), file.size(), out, limit, stop, result);
  return result;
}

FileRead read_saved_file(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  std::string planted;
  if (planted_link(path, planted)) {
    FileRead result;
    result.limit = limit;
    result.refusal = FileRefusal::kPlantedLink;
    result.link = std::move(planted);
    return result;
  }
  {
    RegularFileReader file(path);
    FileRead result = open_for_reading(file, limit);
    if (!file.is_open()) return result;
    if (lock_file(file.descriptor(), LockFor::kReading) == Locked::kHeld) {
      result.refusal = FileRefusal::kLocked;
      return result;
    }
    if (!has_cut_short_save(file.descriptor(), saved_file_of(path))) {
      read_open_file(file.descriptor(), file.size(), out, limit, nullptr, result);
      return result;
    }
  }
  return read_taken_back(path, out, limit);
}

FileRead read_regular_file_start(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  FileRead result;
  result.limit = max_bytes;
  RegularFileReader file(path);
  result.refusal = file.refusal();
  result.error = file.error();
  result.stamp = file.stamp();
  if (!file.is_open()) return result;
  std::string text(max_bytes, '\0');
  size_t done = 0;
  while (done < max_bytes) {
    const long n = file.read(text.data() + done, max_bytes - done);
    if (n < 0) {
      result.error = errno;
      result.refusal = FileRefusal::kReadFailed;
      return result;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  out = std::move(text);
  return result;
}

RegularFileWriter::RegularFileWriter(const std::string& path, WriteMode mode) : mode_(mode) {
  if (path.empty()) {
    error_ = ENOENT;
    return;
  }
  // Looked at before the open, so a device is never opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    refusal_ = refusal_of(st);
    if (refusal_ != FileRefusal::kNone) return;
  }
  int flags = O_CREAT | O_NONBLOCK | O_CLOEXEC;
  switch (mode) {
    case WriteMode::kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
    case WriteMode::kReplace:
      flags |= O_WRONLY | O_TRUNC;
      break;
    case WriteMode::kKeep:
      flags |= O_RDWR;
      break;
  }
  // Not blocking: a pipe put there since the check refuses a writer without
  // a reader (ENXIO) instead of waiting for one.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    error_ = errno;
    refusal_ = ::stat(path.c_str(), &st) == 0 ? refusal_of(st) : FileRefusal::kCannotOpen;
    if (refusal_ == FileRefusal::kNone) refusal_ = FileRefusal::kCannotOpen;
    return;
  }
  refusal_ = ::fstat(fd, &st) == 0 ? refusal_of(st) : FileRefusal::kCannotOpen;
  if (refusal_ != FileRefusal::kNone) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RegularFileWriter::~RegularFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RegularFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int RegularFileWriter::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string RegularFileWriter::failure_text() const {
  if (refusal_ == FileRefusal::kDirectory || refusal_ == FileRefusal::kNotRegular)
    return file_refusal_text(refusal_);
  return error_text(error_);
}

std::FILE* RegularFileWriter::release_as_stream() {
  if (fd_ < 0) return nullptr;
  const char* how = mode_ == WriteMode::kAppend ? "a" : mode_ == WriteMode::kKeep ? "r+" : "w";
  std::FILE* stream = ::fdopen(fd_, how);
  if (stream != nullptr) fd_ = -1;
  return stream;
}

}  // namespace bx::platform
