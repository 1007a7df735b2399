#pragma once
// The one way in and out for files named by a path that a user or a file
// gives: machine files, scripts, descriptions, charts, images, programs, and
// the logs and lock files the system writes. Only a regular file is opened:
// opening a pipe waits for a writer, a device can be read without end, and a
// directory has no text. The path is looked at first (a device is never
// opened), opened without blocking, and what was opened is looked at again,
// so a file swapped after the check is refused too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_stamp.h"

namespace bx::platform {

enum class FileRefusal {
  kNone,         // a regular file the process may read (or write)
  kCannotOpen,   // missing, not readable, or the query failed
  kDirectory,    // "is a directory"
  kNotRegular,   // a pipe, a device, a socket: "is not a regular file"
  kTooLarge,     // more bytes than the reader allows for a file of its kind
  kStopped,      // a stop request ended the read
  kReadFailed,   // opened, but a read failed
  kCutShort,     // a save of it was cut short, and this user cannot take it back
  kLocked,       // another process held its lock for longer than a reader waits
  kPlantedLink,  // reached through a link a save would not follow (another user's, in a
                 // sticky folder anyone may write)
};

// Status queries only (symbolic links followed); nothing is opened.
FileRefusal check_regular_file(const std::string& path);

// "is a directory" or "is not a regular file"; empty for the other kinds.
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
  // errno of a failed status query or open; 0 when refused for its kind.
  int error() const { return error_; }
  // The size when it was opened (a file may grow while it is read).
  size_t size() const { return size_; }
  // What was opened, for a cache that must see a later change.
  const FileStamp& stamp() const { return stamp_; }
  // Up to n bytes into buffer: the count, 0 at the end, -1 on a read error.
  long read(char* buffer, size_t n);
  // The open file, for a lock; -1 when not open.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  size_t size_ = 0;
  FileStamp stamp_;
  FileRefusal refusal_ = FileRefusal::kCannotOpen;
};

// The outcome of reading a whole file.
struct FileRead {
  FileRefusal refusal = FileRefusal::kCannotOpen;
  int error = 0;          // errno of a failed open or read
  size_t limit = 0;       // the bound it was read with
  FileStamp stamp;        // what was opened; ok only when something was
  std::string cut_short;  // kCutShort: why the save cannot be taken back, and what to do
  std::string link;       // kPlantedLink: which link, and what to do

  bool ok() const { return refusal == FileRefusal::kNone; }
  // Why the file was not read, to follow its path in a message: "is a
  // directory", "is not a regular file", "is larger than 16 MiB", ...;
  // empty when it was read or could not be opened at all (missing, no rights).
  std::string why() const;
};

// No bound: the file is read however long it is.
constexpr size_t kNoFileLimit = static_cast<size_t>(-1);

// Reads the regular file at path whole into out, in pieces. Between pieces
// stop (when given) is asked, and a true answer ends the read. A file longer
// than limit is refused. Out is empty unless the read succeeded.
FileRead read_regular_file(const std::string& path, std::string& out, size_t limit,
                           const std::function<bool()>& stop = nullptr);

// read_regular_file for the files the program saves (configurations,
// overrides): the file is read under its shared lock, so never while a save
// writes into it, and a save of it that was cut short is taken back first
// (platform/save_rollback.h): the old content is read, put back where this
// user may write the file, and said so on standard error. Where this user
// cannot take it back, the read is refused (kCutShort), never the
// half-written file read as good. A lock another process holds longer than
// a reader waits refuses the read (kLocked). A path through another user's
// link in a sticky folder anyone may write is refused (kPlantedLink), as a
// save of it is: that user chose what would be read.
FileRead read_saved_file(const std::string& path, std::string& out, size_t limit);

// Up to max_bytes from the start of the regular file at path.
FileRead read_regular_file_start(const std::string& path, std::string& out, size_t max_bytes);

enum class WriteMode {
  kAppend,   // every write goes to the end
  kReplace,  // cut to nothing when opened
  kKeep,     // read and write, content kept (lock files)
};

// A regular file opened (created when missing) for writing. A path naming
// anything else is refused and nothing is opened or created: a pipe would
// hold the writer until a reader came, a device would take the bytes.
class RegularFileWriter {
 public:
  RegularFileWriter(const std::string& path, WriteMode mode);
  ~RegularFileWriter();
  RegularFileWriter(const RegularFileWriter&) = delete;
  RegularFileWriter& operator=(const RegularFileWriter&) = delete;

  bool is_open() const { return fd_ >= 0; }
  FileRefusal refusal() const { return refusal_; }
  // errno of a failed open, 0 when refused for its kind or open.
  int error() const { return error_; }
  // Why it is not open: the path's kind, or the system's reason.
  std::string failure_text() const;
  // All of bytes; false when a write failed.
  bool write(std::string_view bytes);
  // Hands the descriptor over (the caller closes it); -1 when not open.
  int release();
  // A C stream over the descriptor ("a" or "w" as mode suits); null when
  // not open. The writer no longer owns the descriptor then.
  std::FILE* release_as_stream();

 private:
  int fd_ = -1;
  int error_ = 0;
  WriteMode mode_;
  FileRefusal refusal_ = FileRefusal::kCannotOpen;
};

}  // namespace bx::platform
