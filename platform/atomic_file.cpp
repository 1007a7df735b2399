#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/save_rollback.h"
#include "platform/sha256.h"

namespace bx::platform {
namespace {

namespace fs = std::filesystem;

// The number of the next temporary name this process tries: drawn at
// random, or another user who knows the process's id could take every name
// a save would try in a folder open to all, and make every save fail.
struct Numbers {
  std::mutex mutex;
  uint64_t next = 0;   // under mutex
  bool drawn = false;  // under mutex
};

// Never destroyed, so a save at process exit finds it intact.
Numbers& numbers() {
  static Numbers* numbers = new Numbers;
  return *numbers;
}

// The next number (taken: the one after it is drawn anew); false with errno
// where the system gives no random bytes.
bool next_number(uint64_t& out, bool take) {
  Numbers& n = numbers();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (!n.drawn) {
    ssize_t got = 0;
    do {
      got = ::getrandom(&n.next, sizeof n.next, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof n.next)) {
      if (got >= 0) errno = EAGAIN;
      return false;
    }
  }
  out = n.next;
  n.drawn = !take;
  return true;
}

// How a failed save that could not put the old content back ends its error.
constexpr const char kPutBackLater[] = " and is put back when the file is next read or saved";

// How many taken temporary names a save skips before it gives up.
constexpr unsigned kNameTries = 1000;

// How long a temporary file must lie unchanged before a later save takes it
// for a leftover. A save holds its own locked while it lives; the age covers
// file systems whose locks do not reach other machines.
std::atomic<long> leftover_seconds{3600};

// What tests watch saves with (set_save_watch); empty in the products.
struct Watch {
  std::mutex mutex;
  std::function<void(SaveMoment, const std::string&)> watch;  // under mutex
};

// Never destroyed, so a save at process exit finds it intact.
Watch& save_watch() {
  static Watch* watch = new Watch;
  return *watch;
}

std::string reason(const char* step, const std::string& file, int err) {
  return std::string(step) + " " + file + ": " + std::strerror(err);
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", mode);
  return text;
}

// The attribute that holds a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Whether the open file has an access ACL (or whether it has cannot be told).
bool has_access_acl(int fd) {
  return ::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

// How many links in a row the kernel follows (its MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Whether a link (st) may be followed, by the rule the kernel keeps for its
// own opens where it is asked to: in a folder anyone may create names in and
// only their owners remove (sticky and world-writable, as the system's
// temporary folder), a link of a third user is not followed. Followed, such
// a link at a free name would make a save write wherever its maker points
// it, into files and folders that user may not write.
bool may_follow(const fs::path& link, const struct stat& st, std::string& error) {
  if (st.st_uid == ::geteuid()) return true;
  const fs::path folder = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct stat in {};
  if (::stat(folder.c_str(), &in) != 0) {
    const int err = errno;
    error = reason("cannot look at the folder of the link", link.string(), err);
    return false;
  }
  if ((in.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || st.st_uid == in.st_uid) return true;
  error = "will not follow the link " + link.string() + ": it was put there by uid " +
          std::to_string(st.st_uid) + " in a folder anyone may write (" + folder.string() + ", mode " +
          octal(in.st_mode & 07777) + ") - remove the link, or give the path of the file itself";
  return false;
}

// The file a save should replace: the final target of a chain of links, which
// may not exist yet. Follows as many links as the kernel does, and none the
// kernel would refuse to follow in a folder open to all (may_follow).
bool resolve_links(const std::string& path, fs::path& out, std::string& error, bool* planted = nullptr) {
  fs::path p(path);
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    if (!may_follow(p, st, error)) {
      if (planted != nullptr) *planted = true;
      return false;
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

std::string temporary_name(const std::string& prefix, uint64_t number) {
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
// their rename: regular files named as a save names them, unchanged for
// leftover_seconds before now (the file system's time) and that no save
// holds locked. Anything else, and whatever cannot be looked at, stays.
// (Names longer than the kept part share their prefix; a stale leftover of
// such a neighbour is as dead as one of this file's.) Where stale_copies_of
// is given, the same walk removes the rollback copies of the file with that
// inode, which no cut-short save names any more.
void remove_leftovers(const fs::path& folder, const std::string& prefix, time_t now,
                      const uint64_t* stale_copies_of) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (stale_copies_of != nullptr && is_rollback_copy_of(name, *stale_copies_of)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::unlink(it->path().c_str());
      continue;
    }
    if (name.compare(0, prefix.size(), prefix) != 0 || !is_temporary_suffix(name.substr(prefix.size())))
      continue;
    const fs::path leftover = it->path();
    struct stat seen {};
    if (::lstat(leftover.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_ctime > now - leftover_seconds.load())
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

// Creates the temporary file, skipping names that are taken, and locks it
// for its life. It is the saver's alone (mode 0600, without what a folder's
// default ACL grants) until it is given the file's owner, group, mode and ACL
// once whole. A probe is made with the mode a plain create gives (and empty).
int create_temporary(const fs::path& folder, const std::string& prefix, fs::path& temp, std::string& error,
                     bool probe = false) {
  for (unsigned tries = 0;; ++tries) {
    uint64_t number = 0;
    if (!next_number(number, true)) {
      const int err = errno;
      error = reason("cannot get random bytes to name a new file in", folder.string(), err);
      return -1;
    }
    temp = folder / temporary_name(prefix, number);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, probe ? 0666 : 0600);
    if (fd >= 0) {
      if (probe) return fd;
      // What a folder's default ACL granted goes before a byte is written:
      // left, a later change of mode would raise its mask and open the file
      // to the users it names. The file gets its ACL once whole.
      if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        const int err = errno;
        ::close(fd);
        (void)::unlink(temp.c_str());
        error = reason("cannot take the folder's default access from", temp.string(), err);
        return -1;
      }
      // Where locks are not supported, the leftover's age still guards it.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      watch_save_moment(SaveMoment::kNewFileCreated, temp.string());
      return fd;
    }
    const int err = errno;
    if (err != EEXIST || tries + 1 >= kNameTries) {
      error = reason("cannot create", temp.string(), err);
      return -1;
    }
  }
}

// The extended attributes of an open file (its ACL among them), by name; an
// empty set where the file system keeps none. False when they cannot be read.
bool attributes_of(int fd, std::map<std::string, std::string>& out) {
  out.clear();
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = ::flistxattr(fd, names.data(), names.size());
  if (size < 0) return false;
  for (ssize_t at = 0; at < size;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    // A save's mark belongs to the file it was set on, never to a copy of it.
    if (name == kRollbackMark) continue;
    ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (length < 0) return false;
    std::string value(static_cast<size_t>(length), '\0');
    length = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (length < 0) return false;
    value.resize(static_cast<size_t>(length));
    out.emplace(name, std::move(value));
  }
  return true;
}

// Makes the new file the same as the old one to everyone: owner and group,
// mode, and the very set of extended attributes (what the folder's default
// ACL gave the new file goes). False when any of it cannot be had: the
// caller then writes into the old file instead.
bool make_same(int fd, int old_fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  // The owner first: a change of owner clears the set-id bits.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t uid = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  std::map<std::string, std::string> wanted, had;
  if (!attributes_of(old_fd, wanted) || !attributes_of(fd, had)) return false;
  for (const auto& entry : had) {
    if (wanted.count(entry.first) == 0 && ::fremovexattr(fd, entry.first.c_str()) != 0) return false;
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
  // The ACL last: it sets the group bits to its mask, which the old mode holds.
  for (const auto& [name, value] : wanted) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  // The kernel drops a set-group-id bit silently for an owner outside the group.
  if (::fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
      (now.st_mode & 07777) != (old.st_mode & 07777))
    return false;
  return attributes_of(fd, had) && had == wanted;
}

// Gives a new file of this save (fd, beside the old one in folder) what a
// plain create in that folder gives a file: its mode (the umask and a
// default ACL applied), group and attributes, taken from an empty probe.
bool make_like_a_new_file(int fd, const fs::path& folder, const std::string& prefix, std::string& error) {
  fs::path probe;
  const int probe_fd = create_temporary(folder, prefix, probe, error, true);
  if (probe_fd < 0) return false;
  (void)::unlink(probe.c_str());
  struct stat made {};
  const bool ok = ::fstat(probe_fd, &made) == 0 && make_same(fd, probe_fd, made);
  const int err = errno;
  ::close(probe_fd);
  if (!ok) error = reason("cannot give a new file the access of a file made in", folder.string(), err);
  return ok;
}

enum class Renamed { kDone, kFailed, kNotTheSame, kTaken };

// Renames from over to, which must not exist; false with errno (EEXIST: a
// name is there now).
bool rename_to_a_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename so: a second link, taken only where
  // free; where it has no links either, a plain rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// The content goes to a new file beside the old one, renamed over it once
// whole on disk. With an old file (old_fd open), the new one must be the
// same as it to everyone, or nothing is renamed. Where free says no file
// was there, one that another save put there meanwhile is not replaced
// (kTaken): what that save wrote is read first.
Renamed save_by_rename(const fs::path& target, const fs::path& folder, std::string_view bytes, int old_fd,
                       const struct stat* old, const uint64_t* stale_copies_of, std::string& error,
                       bool free = false) {
  const std::string prefix = temporary_prefix(target.filename().string());
  fs::path temp;
  const int fd = create_temporary(folder, prefix, temp, error);
  if (fd < 0) return Renamed::kFailed;
  struct stat created {};
  if (::fstat(fd, &created) == 0) remove_leftovers(folder, prefix, created.st_ctime, stale_copies_of);
  // The lock lives with this descriptor until the rename is done; closing fd
  // reports a failed write-back before the rename.
  const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const auto fail = [&](const char* step) {
    const int err = errno;
    error = reason(step, temp.string(), err);
    return false;
  };
  bool ok = write_at(fd, bytes, 0) || fail("cannot write");
  if (ok) watch_save_moment(SaveMoment::kNewFileWritten, temp.string());
  bool same = true;
  if (ok && old != nullptr) {
    same = make_same(fd, old_fd, *old);
    ok = same;
  } else if (ok) {
    ok = make_like_a_new_file(fd, folder, prefix, error);
  }
  ok = ok && (::fsync(fd) == 0 || fail("cannot flush"));
  if (::close(fd) != 0 && ok) ok = fail("cannot close");
  bool taken = false;
  if (ok && !(free ? rename_to_a_free_name(temp, target) : ::rename(temp.c_str(), target.c_str()) == 0)) {
    const int err = errno;
    taken = free && err == EEXIST;
    error = reason("cannot replace", target.string(), err);
    ok = false;
  }
  if (!ok) (void)::unlink(temp.c_str());
  if (lock >= 0) ::close(lock);
  if (ok) (void)sync_folder(folder.string());
  if (taken) return Renamed::kTaken;
  if (!same) return Renamed::kNotTheSame;
  return ok ? Renamed::kDone : Renamed::kFailed;
}

// Keeps the old content whole beside the file as its rollback copy and marks
// the file (platform/save_rollback.h): the copy is written under a temporary
// name, flushed, renamed to the name the mark gives, and only then is the
// file marked. Whatever a kill leaves, a mark names a copy that is there and
// whole; a copy without a mark is named by nothing. The copy is as readable
// as the file where the saver can make it so, else only by its owner, its
// group and others as the file is (by its owner alone where the file has an
// ACL, which the copy cannot carry). marked is false where the file system
// keeps no marks.
bool keep_rollback(int fd, const struct stat& old, const fs::path& target, const fs::path& folder,
                   const std::string& previous, std::string_view bytes, const uint64_t* stale_copies_of,
                   std::string& copy, bool& marked, std::string& error) {
  const std::string prefix = temporary_prefix(target.filename().string());
  fs::path temp;
  const int tfd = create_temporary(folder, prefix, temp, error);
  if (tfd < 0) return false;
  struct stat created {};
  if (::fstat(tfd, &created) == 0) remove_leftovers(folder, prefix, created.st_ctime, stale_copies_of);
  const int lock = ::fcntl(tfd, F_DUPFD_CLOEXEC, 0);
  const auto fail = [&](const char* step, const std::string& file) {
    const int err = errno;
    error = reason(step, file, err);
    return false;
  };
  // A full path: the mark is found through any name of the file.
  std::error_code ec;
  const fs::path full_folder = fs::absolute(folder, ec);
  std::string name;
  if (ec) errno = ec.value();
  bool ok = !ec || fail("cannot find the full path of", folder.string());
  ok = ok && (new_rollback_name(old.st_ino, name) ||
              fail("cannot get random bytes to name the old content of", target.string()));
  copy = (full_folder / name).string();
  // The new content after the old: a reader then tells what this save
  // left from what was written into the file after it ended.
  ok = ok && ((write_at(tfd, previous, 0) && write_at(tfd, bytes, static_cast<off_t>(previous.size()))) ||
              fail("cannot write the old content to", temp.string()));
  if (ok) watch_save_moment(SaveMoment::kNewFileWritten, temp.string());
  if (ok && !make_same(tfd, fd, old)) {
    // Nothing of what make_same gave it stays: an ACL of the file's, its
    // mask raised by a change of mode, would let in whom it names.
    if (::fremovexattr(tfd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
      ok = fail("cannot take the file's ACL from", temp.string());
    (void)::fchown(tfd, static_cast<uid_t>(-1), old.st_gid);
    struct stat now {};
    mode_t mode = S_IRUSR | S_IWUSR;
    // Under an ACL, the mode's group bits are its mask, which may let a
    // named user in and keep the group out: the copy is its owner's alone.
    if (!has_access_acl(fd)) {
      mode |= old.st_mode & S_IROTH;
      if (::fstat(tfd, &now) == 0 && now.st_gid == old.st_gid) mode |= old.st_mode & S_IRGRP;
    }
    if (ok && ::fchmod(tfd, mode) != 0) ok = fail("cannot set the mode of", temp.string());
  }
  ok = ok && (::fsync(tfd) == 0 || fail("cannot flush", temp.string()));
  marked = false;
  const bool marks = keeps_marks(fd);
  if (ok && !marks) {
    // Unmarked, a copy is trusted only where root, the file's owner or the
    // reader wrote it: cut short, this saver's would leave a mix that
    // everyone else reads as good.
    const uid_t saver = ::geteuid();
    if (saver != 0 && saver != old.st_uid) {
      error = "cannot save " + target.string() +
              " in place: its file system keeps no marks of a save under way, so a save of this user cut "
              "short could not be told from a whole file by others - save it as its owner (uid " +
              std::to_string(old.st_uid) + ") or as root";
      ok = false;
    }
    // Nor found through a name in another folder: read there, a save cut
    // short would be a mix read as good, and the copy put back later through
    // this name would undo what was saved through that one since.
    if (ok && !all_names_in(folder.string(), old)) {
      error = "cannot save " + target.string() + " in place: its file system keeps no marks of a save " +
              "under way, and of its " + std::to_string(old.st_nlink) +
              " names (hard links) some are not in " + folder.string() +
              ", where a save cut short would be read as good though half-written - " +
              "remove its links in other folders, or keep it on a file system with extended attributes";
      ok = false;
    }
    // Unmarked, nothing says where the old content ends: the copy holds it alone.
    if (ok && (::ftruncate(tfd, static_cast<off_t>(previous.size())) != 0 || ::fsync(tfd) != 0))
      ok = fail("cannot flush", temp.string());
  }
  if (::close(tfd) != 0 && ok) ok = fail("cannot close", temp.string());
  ok = ok && (::rename(temp.c_str(), copy.c_str()) == 0 || fail("cannot name the old content", copy));
  // The name on disk before the mark, and so before the first write into
  // the file. (A folder this user may not read, or a file system that
  // cannot flush one, is left as it is.)
  const bool named = ok;
  ok = ok && (sync_folder(folder.string()) || (errno != EIO && errno != ENOSPC && errno != EDQUOT) ||
              fail("cannot make the name of the old content durable", copy));
  if (ok) watch_save_moment(SaveMoment::kCopyNamed, target.string());
  if (ok && marks) {
    RollbackMark mark;
    mark.folder = full_folder.string();
    mark.name_digest = sha256_hex(name);
    mark.old_size = previous.size();
    mark.old_digest = sha256_hex(previous);
    mark.new_size = bytes.size();
    mark.new_digest = sha256_hex(bytes);
    const Marking marking = mark_file(fd, mark);
    marked = marking == Marking::kMarked;
    // A copy of the old and the new content, unmarked, would be read as old content.
    if (!marked) {
      if (marking == Marking::kUnsupported) errno = ENOTSUP;
      ok = fail("cannot mark as being saved", target.string());
    }
  }
  if (!ok) (void)::unlink(named ? copy.c_str() : temp.c_str());
  if (lock >= 0) ::close(lock);
  return ok;
}

// Writes bytes into the file itself (fd, open for reading and writing and
// locked), its old content kept whole beside it until the new one is on disk.
bool save_in_place(int fd, const struct stat& old, const fs::path& target, const fs::path& folder,
                   std::string_view bytes, const uint64_t* stale_copies_of, std::string& error) {
  std::string previous;
  if (!read_whole(fd, previous)) {
    const int err = errno;
    error = reason("cannot read the old content of", target.string(), err);
    return false;
  }
  // Room for the longer content first: a full disk stops the save before the
  // file is touched. Where the file system cannot reserve, the write itself
  // finds out, and the old content goes back.
  if (bytes.size() > previous.size() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    const int err = errno;
    error = reason("cannot make room for the new content of", target.string(), err);
    return false;
  }
  std::string copy;
  bool marked = false;
  if (!keep_rollback(fd, old, target, folder, previous, bytes, stale_copies_of, copy, marked, error))
    return false;
  watch_save_moment(SaveMoment::kRollbackKept, target.string());
  // After the last write the mark goes, then the copy: a mark never
  // outlives its copy, and a copy left alone is named by nothing. Unmarked,
  // the copy is all there is, and must be gone for good before the save
  // says it is done.
  const auto drop_copy = [&] {
    if (marked) {
      (void)unmark_file(fd);
      watch_save_moment(SaveMoment::kUnmarked, target.string());
    }
    (void)::unlink(copy.c_str());
    if (!marked) (void)sync_folder(folder.string());
  };
  const size_t half = bytes.size() / 2;
  const bool head = write_at(fd, bytes.substr(0, half), 0);
  if (head) watch_save_moment(SaveMoment::kHalfRewritten, target.string());
  if (head && write_at(fd, bytes.substr(half), static_cast<off_t>(half)) &&
      ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0) {
    watch_save_moment(SaveMoment::kRewritten, target.string());
    drop_copy();
    return true;
  }
  const int err = errno;
  error = reason("cannot write", target.string(), err);
  if (rewrite_in_place(fd, previous)) {
    drop_copy();
    error += " - the old content was put back";
  } else {
    error += " - the old content is kept in " + copy + kPutBackLater;
  }
  return false;
}

}  // namespace

std::string saved_file_of(const std::string& path) {
  fs::path target;
  std::string error;
  return resolve_links(path, target, error) ? target.string() : path;
}

void set_leftover_seconds(long seconds) { leftover_seconds = seconds; }

void set_save_watch(std::function<void(SaveMoment moment, const std::string& path)> watch) {
  std::lock_guard<std::mutex> lock(save_watch().mutex);
  save_watch().watch = std::move(watch);
}

void watch_save_moment(SaveMoment moment, const std::string& path) {
  std::function<void(SaveMoment, const std::string&)> watch;
  {
    std::lock_guard<std::mutex> lock(save_watch().mutex);
    watch = save_watch().watch;
  }
  if (watch) watch(moment, path);
}

std::string next_temporary_path(const std::string& path) {
  const fs::path p(path);
  uint64_t number = 0;
  if (!next_number(number, false)) return {};
  return (p.parent_path() / temporary_name(temporary_prefix(p.filename().string()), number)).string();
}

namespace {

enum class Saved { kDone, kFailed, kMoved };

}  // namespace

bool failed_save_left_file(const std::string& error) {
  return error.find(kPutBackLater) == std::string::npos;
}

namespace {

// What a save writes: the bytes given, or what content makes of the file as
// it reads under the save's locks.
struct SaveBytes {
  std::string_view bytes;
  const SaveContent* content = nullptr;
  size_t limit = kNoSaveLimit;
};

// Saves of one file, in every process, one at a time: each holds the file's
// flock while it reads the file and replaces it, and one that finds it held
// waits. No reader of this layer takes it; a lock another program holds past
// the lock wait is left behind (a reader of the file may take one).
void wait_for_other_saves(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One try at the save of target: kMoved when another save replaced the file
// while this one waited for its lock (it is tried again on the new file).
Saved save_once(const std::string& path, const fs::path& target, const SaveBytes& what, std::string& error) {
  struct stat old {};
  errno = 0;
  // A link left at the path is replaced: nothing of it is kept.
  const bool replacing = ::lstat(target.c_str(), &old) == 0 && !S_ISLNK(old.st_mode);
  const bool free = !replacing && errno == ENOENT;
  // Renamed over, a pipe or a device would silently become a file.
  if (replacing && !S_ISREG(old.st_mode)) {
    error =
        "cannot replace " + path + (S_ISDIR(old.st_mode) ? ": is a directory" : ": is not a regular file");
    return Saved::kFailed;
  }
  // The caller's own right to write the file, as an open for writing would
  // have it: root may, the owner of a write-protected file may not.
  if (replacing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    error = reason("cannot save over", target.string(), err);
    if (err == EACCES) error += write_refusal_remedy(old);
    return Saved::kFailed;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const auto done = [](Renamed renamed) {
    if (renamed == Renamed::kTaken) return Saved::kMoved;
    return renamed == Renamed::kDone ? Saved::kDone : Saved::kFailed;
  };
  // The bytes to write over content (null: no file there).
  std::string made;
  const auto make = [&](const std::string* content) {
    if (what.content == nullptr) return true;
    made.clear();
    return (*what.content)(content, made, error);
  };
  const auto bytes = [&] { return what.content == nullptr ? what.bytes : std::string_view(made); };
  if (!replacing) {
    if (!make(nullptr)) return Saved::kFailed;
    return done(save_by_rename(target, folder, bytes(), -1, nullptr, nullptr, error, free));
  }

  // The file itself, locked against readers and saves in place while it is
  // looked at and replaced; a save of it cut short is taken back first.
  bool readable = true;
  int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ELOOP) return Saved::kMoved;
    error = reason("cannot open", target.string(), err) + " to save over it";
    return Saved::kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto locked_out = [&] {
    error = target.string() + locked_text(lock_holders(fd));
    return Saved::kFailed;
  };
  // Written into while no longer at its name, the content would be lost.
  const auto moved = [&] {
    struct stat now {};
    return ::fstat(fd, &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink == 0 ||
           ::lstat(target.c_str(), &now) != 0 || now.st_ino != old.st_ino || now.st_dev != old.st_dev;
  };
  // Another save of the file ends first (it may replace it meanwhile).
  wait_for_other_saves(fd);
  if (moved()) return Saved::kMoved;
  // Where only readers hold the file, a new one may be renamed over it
  // without waiting for them: they go on reading what they opened.
  Locked locked = lock_file(fd, readable ? LockFor::kWritingOrReading : LockFor::kWriting);
  if (locked == Locked::kHeld) return locked_out();
  // The file to itself, readers waited for; no lock for reading is held
  // meanwhile, so a save never holds up another's wait.
  const auto alone = [&] {
    (void)unlock_file(fd);
    locked = lock_file(fd, LockFor::kWriting);
    return locked != Locked::kHeld;
  };
  if (moved()) return Saved::kMoved;
  const uint64_t inode = old.st_ino;
  // A cut-short save to take back, or a save into the file itself.
  if (locked == Locked::kShared && (old.st_nlink != 1 || has_cut_short_save(fd, target.string()))) {
    if (!alone()) return locked_out();
    if (moved()) return Saved::kMoved;
  }
  // Taken back, the cut-short save is over; else nothing is saved over it
  // (kept as old content, the half-written file would be put back as whole).
  TakenBack taken;
  if (locked != Locked::kShared) {
    taken = take_back_cut_short_save(fd, target.string(), true, static_cast<size_t>(-1));
    if (taken.found && !taken.settled) {
      error = "cannot save over " + target.string() + ": " + taken.error;
      return Saved::kFailed;
    }
  }
  // What is written is made from the file as it reads now, under the lock.
  const auto make_from_file = [&] {
    if (what.content == nullptr) return true;
    if (!readable) {
      error = "cannot save over " + target.string() +
              ": this user may write it but not read it, and what others saved in it would be lost - let "
              "this user read it too";
      return false;
    }
    std::string content;
    if (!read_whole(fd, content, what.limit)) {
      const int err = errno;
      error = reason("cannot read", target.string(), err);
      return false;
    }
    return make(&content);
  };
  if (!make_from_file()) return Saved::kFailed;
  // Removed by the save's walk of the folder for leftovers.
  const uint64_t* stale_copies_of = taken.unknown ? nullptr : &inode;
  (void)::fstat(fd, &old);
  if (old.st_nlink == 1) {
    const Renamed renamed = save_by_rename(target, folder, bytes(), fd, &old, stale_copies_of, error);
    if (renamed != Renamed::kNotTheSame) return done(renamed);
  }
  if (!readable) {
    error = "cannot save over " + target.string() +
            ": this user may write it but not read it, and a new file could not be made the same as it to "
            "everyone, so it is written in place, which needs its old content kept aside - let this user "
            "read it too, or save it as its owner";
    return Saved::kFailed;
  }
  if (locked == Locked::kShared) {
    if (!alone()) return locked_out();
    if (moved()) return Saved::kMoved;
    taken = take_back_cut_short_save(fd, target.string(), true, static_cast<size_t>(-1));
    if (taken.found && !taken.settled) {
      error = "cannot save over " + target.string() + ": " + taken.error;
      return Saved::kFailed;
    }
    if (!make_from_file()) return Saved::kFailed;
  }
  return save_in_place(fd, old, target, folder, bytes(), stale_copies_of, error) ? Saved::kDone
                                                                                 : Saved::kFailed;
}

bool save_file(const std::string& path, const SaveBytes& what, std::string& error, LinkAtPath links) {
  error.clear();
  if (path.empty()) {
    error = "no file name given";
    return false;
  }
  fs::path target(path);
  if (links == LinkAtPath::kFollow && !resolve_links(path, target, error)) return false;
  // Other saves may replace the file again and again meanwhile; each of
  // them ends, so this one gets its turn, but not beyond reason.
  for (unsigned tries = 0; tries < kNameTries; ++tries) {
    const Saved saved = save_once(path, target, what, error);
    if (saved != Saved::kMoved) return saved == Saved::kDone;
  }
  error = "cannot save " + target.string() + ": other saves kept replacing it";
  return false;
}

}  // namespace

bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error,
                             LinkAtPath links) {
  return save_file(path, SaveBytes{bytes}, error, links);
}

bool update_file_atomically(const std::string& path, const SaveContent& content, size_t limit,
                            std::string& error) {
  return save_file(path, SaveBytes{{}, &content, limit}, error, LinkAtPath::kFollow);
}

bool planted_link(const std::string& path, std::string& error) {
  fs::path out;
  bool planted = false;
  return !resolve_links(path, out, error, &planted) && planted;
}

}  // namespace bx::platform
