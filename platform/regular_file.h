#pragma once
// Files that must be regular files to be read: G-code programs, called
// subprograms and resumed programs. Anything else at the path is refused
// before it is opened: opening a pipe waits for a writer, a device can be
// read without end, and a directory has no text to read.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bx::platform {

enum class FileRefusal {
  kNone,        // a regular file the process may read
  kCannotOpen,  // missing, not readable, or the query failed
  kDirectory,   // "is a directory"
  kNotRegular,  // a pipe, a device, a socket: "is not a regular file"
};

// Status queries only (symbolic links followed); nothing is opened.
FileRefusal check_regular_file(const std::string& path);

// "is a directory" or "is not a regular file"; empty for the other two.
const char* file_refusal_text(FileRefusal refusal);

// A regular file opened for reading. Blocking reads of a regular file end,
// so a caller that reads in pieces can look at a stop request between them.
class RegularFileReader {
 public:
  explicit RegularFileReader(const std::string& path);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Why the file is not open; kNone once it is.
  FileRefusal refusal() const { return refusal_; }
  // The size when it was opened (a file may grow while it is read).
  size_t size() const { return size_; }
  // Up to n bytes into buffer: the count, 0 at the end, -1 on a read error.
  long read(char* buffer, size_t n);

 private:
  int fd_ = -1;
  size_t size_ = 0;
  FileRefusal refusal_ = FileRefusal::kCannotOpen;
};

}  // namespace bx::platform
