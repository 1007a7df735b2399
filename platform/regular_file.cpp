#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace bx::platform {
namespace {

FileRefusal refusal_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FileRefusal::kDirectory;
  if (!S_ISREG(st.st_mode)) return FileRefusal::kNotRegular;
  return FileRefusal::kNone;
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
  refusal_ = check_regular_file(path);
  if (refusal_ != FileRefusal::kNone) return;
  // Not blocking: should the path have become a pipe since the check, the
  // open does not wait for a writer, and the type is checked again below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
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
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

long RegularFileReader::read(char* buffer, size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

}  // namespace bx::platform
