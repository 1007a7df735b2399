#pragma once
// Advisory lock files that say who holds them: an open descriptor with an
// exclusive flock, released by the system when the process ends, so a crashed
// program never leaves a lock behind. Two opens of one file (in two processes
// or in one) exclude each other.

#include <string>

#include "platform/regular_file.h"

namespace bx::platform {

enum class LockOutcome {
  Locked,  // this descriptor now holds the lock
  Held,    // another open descriptor holds it
  Failed,  // the file could not be opened or locked for another reason
};

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens or creates path without truncating it and tries the lock without
  // waiting. On Held and Failed nothing stays open; error() holds the errno.
  // A path that names no regular file fails without being opened.
  LockOutcome acquire(const std::string& path);
  // Replaces the content of the held file with text (written from the start,
  // cut after it, synced to disk). False when nothing is held or a step failed.
  bool write_content(const std::string& text);
  void release();
  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }
  // Why the last acquire failed: "is not a regular file", "is a directory"
  // or the system's text for error().
  std::string failure_text() const;

 private:
  int fd_ = -1;
  int error_ = 0;
  FileRefusal refusal_ = FileRefusal::kNone;
};

// Up to max_bytes from the start of a regular file; ok (may be null) tells
// whether it could be read.
std::string read_file_start(const std::string& path, size_t max_bytes, bool* ok = nullptr);

// Creates a folder and its missing parents; false (error set) when it cannot.
bool create_folders(const std::string& path, int* error = nullptr);

// The system's text for an errno value.
std::string error_text(int error);

// Full path of the running executable, empty when it cannot be found.
std::string executable_path();

// This process's id.
unsigned long process_id();

}  // namespace bx::platform
