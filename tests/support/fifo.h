#pragma once
// Named pipes for tests of readers that must not open them: opening one for
// reading waits until a writer comes.

#include <filesystem>
#include <string>

namespace bxtest {

// Makes a named pipe at path; false when the system refuses.
bool make_fifo(const std::filesystem::path& path);
// Makes at path what a reader of regular files must refuse: "pipe" a named
// pipe, "device" a link to /dev/zero, "folder" an empty folder, "socket" a
// bound local socket (for writers: a writer that followed a link to a device
// might replace the device itself).
bool make_refused_file(const std::string& what, const std::filesystem::path& path);
// Frees a reader that waits in its open of the pipe: a writer opens it and
// closes it at once, so the reader sees the end. False when no reader waits.
bool release_fifo_reader(const std::filesystem::path& path);

// The reading end of a pipe, opened without waiting: a writer waiting in its
// open of the pipe goes on, and its bytes have somewhere to go while this
// end stays open.
class FifoReader {
 public:
  FifoReader() = default;
  ~FifoReader() { close(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool open(const std::filesystem::path& path);
  void close();

 private:
  int fd_ = -1;
};

// The writing end of a pipe, held open: once it is open, a reader is inside
// the pipe, and it waits in its read until the writer closes.
class FifoWriter {
 public:
  FifoWriter() = default;
  ~FifoWriter() { close(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Opens as soon as a reader has the pipe open; false when none came
  // within the seconds given.
  bool open_when_read(const std::filesystem::path& path, int seconds);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace bxtest
