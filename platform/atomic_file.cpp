#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace bx::platform {
namespace {

namespace fs = std::filesystem;

std::string reason(const char* step, const std::string& file, int err) {
  return std::string(step) + " " + file + ": " + std::strerror(err);
}

// The file a save should replace: the final target of a chain of links, which
// may not exist yet. Gives up after as many hops as the kernel allows.
bool resolve_links(const std::string& path, fs::path& out, std::string& error) {
  fs::path p(path);
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) {
      error = reason("cannot follow the link", p.string(), ec.value());
      return false;
    }
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  error = reason("cannot follow the link", path, ELOOP);
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the rename itself durable; a failure here leaves a complete file either
// way, so it is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

// The temporary file beside name: hidden, known by the start of the name and
// ".tmp", unique per process and call, and short enough beside any legal name
// (a name may hold 255 bytes, so the whole name with a suffix may not fit).
std::string temporary_name(const std::string& name) {
  constexpr size_t kKeptBytes = 64;
  size_t keep = std::min(name.size(), kKeptBytes);
  // Cut between two UTF-8 characters, not inside one.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  static std::atomic<unsigned> counter{0};
  return "." + name.substr(0, keep) + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "no file name given";
    return false;
  }
  fs::path target;
  if (!resolve_links(path, target, error)) return false;
  // Renamed over, a pipe or a device would silently become a file.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = "cannot replace " + path +
            (S_ISDIR(existing.st_mode) ? ": is a directory" : ": is not a regular file");
    return false;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  const fs::path temp = folder / temporary_name(target.filename().string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = reason("cannot create", temp.string(), errno);
    return false;
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);

  const char* failed = nullptr;
  int err = 0;
  if (!write_all(fd, bytes)) {
    failed = "cannot write";
  } else if (::fsync(fd) != 0) {
    failed = "cannot flush";
  }
  if (failed != nullptr) err = errno;
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "cannot close";
    err = errno;
  }
  if (failed == nullptr && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    error = reason("cannot replace", target.string(), err);
    (void)::unlink(temp.c_str());
    return false;
  }
  if (failed != nullptr) {
    error = reason(failed, temp.string(), err);
    (void)::unlink(temp.c_str());
    return false;
  }
  sync_folder(folder);
  return true;
}

}  // namespace bx::platform
