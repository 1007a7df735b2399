#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace bx::platform {
namespace {

namespace fs = std::filesystem;

// Numbers the temporary files of this process.
std::atomic<unsigned> temporary_count{0};

// How many taken temporary names a save skips before it gives up.
constexpr unsigned kNameTries = 1000;

// How long a temporary file nothing wrote must lie before a later save takes
// it for a leftover. A save holds its own locked while it lives; the age
// covers file systems whose locks do not reach other machines.
constexpr time_t kLeftoverSeconds = 3600;

std::string reason(const char* step, const std::string& file, int err) {
  return std::string(step) + " " + file + ": " + std::strerror(err);
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", mode);
  return text;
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

// The start of every temporary name beside name: hidden, known by the start
// of the name and ".tmp", and short enough beside any legal name (a name may
// hold 255 bytes, so the whole name with a suffix may not fit).
std::string temporary_prefix(const std::string& name) {
  constexpr size_t kKeptBytes = 64;
  size_t keep = std::min(name.size(), kKeptBytes);
  // Cut between two UTF-8 characters, not inside one.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + ".tmp";
}

std::string temporary_name(const std::string& prefix, unsigned number) {
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(number);
}

// "<digits>-<digits>": what follows the prefix in a temporary name.
bool is_temporary_suffix(std::string_view rest) {
  const size_t dash = rest.find('-');
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// Why the caller may not write a file, and what to do about it.
std::string write_refusal_remedy(const struct stat& file) {
  const std::string mode = octal(file.st_mode & 07777);
  if (file.st_uid == ::geteuid()) {
    return " - the file is write-protected (mode " + mode + "); make it writable to save over it";
  }
  return " - the file (mode " + mode + ") belongs to uid " + std::to_string(file.st_uid) +
         " and this user may not write it; save it as a user who may";
}

// Removes the temporary files of this file's saves that were killed before
// their rename: regular files named as a save names them, that nothing wrote
// for kLeftoverSeconds before now (the file system's time) and that no save
// holds locked. Anything else, and whatever cannot be looked at, stays.
// (Names longer than the kept part share their prefix; a stale leftover of
// such a neighbour is as dead as one of this file's.)
void remove_leftovers(const fs::path& folder, const std::string& prefix, time_t now) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || !is_temporary_suffix(name.substr(prefix.size())))
      continue;
    const fs::path leftover = it->path();
    struct stat seen {};
    if (::lstat(leftover.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_mtime > now - kLeftoverSeconds)
      continue;
    // Opened for writing: some file systems lock only files open for writing.
    const int fd = ::open(leftover.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == seen.st_ino &&
        opened.st_dev == seen.st_dev) {
      (void)::unlink(leftover.c_str());
    }
    ::close(fd);
  }
}

// Creates the temporary file, skipping names that are taken (a killed save's
// leftover may carry this process's id), and locks it for its life.
int create_temporary(const fs::path& folder, const std::string& prefix, fs::path& temp, std::string& error) {
  for (unsigned tries = 0;; ++tries) {
    temp = folder / temporary_name(prefix, temporary_count.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Where locks are not supported, the leftover's age still guards it.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    const int err = errno;
    if (err != EEXIST || tries + 1 >= kNameTries) {
      error = reason("cannot create", temp.string(), err);
      return -1;
    }
  }
}

// Gives the new file the old one's owner, group and mode; the owner first,
// since a change of owner clears the set-id bits.
bool keep_owner_and_mode(int fd, const struct stat& old, const fs::path& target, std::string& error) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    const int err = errno;
    error = reason("cannot look at the new file for", target.string(), err);
    return false;
  }
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t uid = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) {
      const int err = errno;
      error = "cannot keep the owner and group of " + target.string() + " (uid " +
              std::to_string(old.st_uid) + ", gid " + std::to_string(old.st_gid) +
              "): " + std::strerror(err) + " - save it as root, or as its owner in its group";
      return false;
    }
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    const int err = errno;
    error = "cannot keep the mode " + octal(old.st_mode & 07777) + " of " + target.string() + ": " +
            std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace

std::string next_temporary_path(const std::string& path) {
  const fs::path p(path);
  return (p.parent_path() / temporary_name(temporary_prefix(p.filename().string()), temporary_count.load()))
      .string();
}

bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error,
                             LinkAtPath links) {
  error.clear();
  if (path.empty()) {
    error = "no file name given";
    return false;
  }
  fs::path target(path);
  if (links == LinkAtPath::kFollow && !resolve_links(path, target, error)) return false;
  struct stat old {};
  // A link left at the path is replaced: nothing of it is kept.
  const bool replacing = ::lstat(target.c_str(), &old) == 0 && !S_ISLNK(old.st_mode);
  // Renamed over, a pipe or a device would silently become a file.
  if (replacing && !S_ISREG(old.st_mode)) {
    error =
        "cannot replace " + path + (S_ISDIR(old.st_mode) ? ": is a directory" : ": is not a regular file");
    return false;
  }
  // The caller's own right to write the file, as an open for writing would
  // have it: root may, the owner of a write-protected file may not.
  if (replacing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    error = reason("cannot save over", target.string(), err);
    if (err == EACCES) error += write_refusal_remedy(old);
    return false;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  const std::string prefix = temporary_prefix(target.filename().string());
  fs::path temp;
  const int fd = create_temporary(folder, prefix, temp, error);
  if (fd < 0) return false;
  struct stat created {};
  if (::fstat(fd, &created) == 0) remove_leftovers(folder, prefix, created.st_mtime);

  // The lock lives with this descriptor until the rename is done; closing fd
  // reports a failed write-back before the rename.
  const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const auto fail = [&](const char* step) {
    const int err = errno;
    error = reason(step, temp.string(), err);
    return false;
  };
  bool ok = !replacing || keep_owner_and_mode(fd, old, target, error);
  ok = ok && (write_all(fd, bytes) || fail("cannot write"));
  ok = ok && (::fsync(fd) == 0 || fail("cannot flush"));
  if (::close(fd) != 0 && ok) ok = fail("cannot close");
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    error = reason("cannot replace", target.string(), err);
    ok = false;
  }
  if (!ok) (void)::unlink(temp.c_str());
  if (lock >= 0) ::close(lock);
  if (ok) sync_folder(folder);
  return ok;
}

}  // namespace bx::platform
