/*
 * Builds on opens that do not wait, so nothing here hangs on a pipe whose other end is missing.
 * Each end class owns one descriptor, -1 for none, and closes it in its destructor. Releasing a
 * reader is just a writer given no time to wait, closed as it goes out of scope.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace bxtest {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool make_refused_file(const std::string& what, const std::filesystem::path& path) {
  std::error_code ec;
  if (what == "pipe") return make_fifo(path);
  if (what == "device") std::filesystem::create_symlink("/dev/zero", path, ec);
  if (what == "folder") std::filesystem::create_directory(path, ec);
  if (what == "socket") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // A name that fills sun_path would leave no room for the ending null, which the zeroed address
    // supplies.
    if (name.size() >= sizeof address.sun_path) return false;
    name.copy(address.sun_path, name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    // Binding has created the socket file, and it stays at path after the descriptor is closed.
    if (!bound) return false;
  }
  return !ec && std::filesystem::exists(path);
}

bool release_fifo_reader(const std::filesystem::path& path) {
  FifoWriter writer;
  return writer.open_when_read(path, 0);
}

bool FifoReader::open(const std::filesystem::path& path) {
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

void FifoReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FifoWriter::open_when_read(const std::filesystem::path& path, int seconds) {
  close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Without a reader, a writer's open that does not wait fails (ENXIO).
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The try comes before the look at the clock, so 0 seconds still means one attempt.
    if (fd_ >= 0 || std::chrono::steady_clock::now() >= deadline) return fd_ >= 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FifoWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace bxtest
