#include "platform/save_rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/sha256.h"

namespace bx::platform {
namespace {

void say(const std::string& text) {
  const std::string line = "[bxcore] " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// A cut-short save whose content is read but which is left unsettled is
// told of once per process, however often its file is read meanwhile. What
// is refused is told to the caller only, which reports it.
void say_once(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string>* said = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(text).second) return;
  }
  say(text);
}

constexpr const char kCopyPrefix[] = ".rollback-";
constexpr size_t kTokenDigits = 32;

std::string copy_prefix(uint64_t inode) { return kCopyPrefix + std::to_string(inode) + "-"; }

bool is_token(std::string_view text) { return is_hex(text, kTokenDigits); }

std::string mark_text(const RollbackMark& mark) {
  return "old " + std::to_string(mark.old_size) + " " + mark.old_digest + "\nnew " +
         std::to_string(mark.new_size) + " " + mark.new_digest + "\nname " + mark.name_digest + "\nfolder " +
         mark.folder;
}

bool is_digest(std::string_view text) { return is_hex(text, 64); }

// "<word> <size> <digest>\n" at the start of text, taken off it.
bool take_content_line(std::string_view& text, std::string_view word, uint64_t& size, std::string& digest) {
  if (text.substr(0, word.size() + 1) != std::string(word) + " ") return false;
  text.remove_prefix(word.size() + 1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (text.size() < 66 || text[0] != ' ' || text[65] != '\n') return false;
  digest = std::string(text.substr(1, 64));
  if (!is_digest(digest)) return false;
  text.remove_prefix(66);
  return true;
}

bool parse_mark(std::string_view text, RollbackMark& mark) {
  if (!take_content_line(text, "old", mark.old_size, mark.old_digest) ||
      !take_content_line(text, "new", mark.new_size, mark.new_digest) || text.substr(0, 5) != "name " ||
      text.size() < 78 || !is_digest(text.substr(5, 64)) || text.substr(69, 8) != "\nfolder ")
    return false;
  mark.name_digest = std::string(text.substr(5, 64));
  mark.folder = std::string(text.substr(77));
  return !mark.folder.empty() && mark.folder[0] == '/';
}

enum class MarkFound { kNone, kFound, kUnsupported, kUnreadable };

MarkFound read_mark(int fd, std::string& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, kRollbackMark, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return MarkFound::kNone;
      return errno == ENOTSUP ? MarkFound::kUnsupported : MarkFound::kUnreadable;
    }
    value.assign(static_cast<size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, kRollbackMark, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return MarkFound::kFound;
    }
    if (errno != ERANGE) return errno == ENODATA ? MarkFound::kNone : MarkFound::kUnreadable;
  }
}

std::string byte_count(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// What to do about a cut-short save whose old content is lost to everyone.
std::string lost_remedy(const std::string& file) {
  return " - the file may hold part of newer content: check " + file +
         ", then put it right and remove its mark (setfattr -x " + kRollbackMark + " " + file +
         "), or replace the file";
}

// The rollback copy at path, opened and read whole (at most limit bytes),
// only where it is a regular file of one link, and of the size given
// (any when size is negative). False with why.
bool read_copy(const std::string& path, long long size, size_t limit, std::string& out, struct stat& seen,
               std::string& why, int& err) {
  err = 0;
  if (::lstat(path.c_str(), &seen) != 0) {
    err = errno;
    why = path +
          (err == ENOENT ? " is gone" : std::string(" cannot be looked at (") + std::strerror(err) + ")");
    return false;
  }
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) {
    why = path + (S_ISREG(seen.st_mode) ? " has more than one link" : " is not a regular file");
    return false;
  }
  if (size >= 0 && seen.st_size != size) {
    why = path + " holds " + byte_count(static_cast<uint64_t>(seen.st_size)) + ", not the " +
          byte_count(static_cast<uint64_t>(size)) + " of the old content";
    return false;
  }
  if (static_cast<uint64_t>(seen.st_size) > limit) {
    why = path + " holds " + byte_count(static_cast<uint64_t>(seen.st_size)) + ", more than the " +
          byte_count(limit) + " this file may hold";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    why = path + (err == EACCES ? " may not be read by this user"
                                : std::string(" cannot be opened (") + std::strerror(err) + ")");
    return false;
  }
  struct stat opened {};
  bool ok = ::fstat(fd, &opened) == 0 && opened.st_ino == seen.st_ino && opened.st_dev == seen.st_dev &&
            S_ISREG(opened.st_mode) && opened.st_nlink == 1;
  if (!ok) why = path + " changed while it was opened";
  if (ok && !read_whole(fd, out, size >= 0 ? static_cast<size_t>(size) : limit)) {
    err = errno;
    why = path + " cannot be read (" + std::strerror(err) + ")";
    ok = false;
  }
  ::close(fd);
  return ok;
}

// Removes the copy at path if it is still the file seen when it was read:
// one put in its place since is not this save's to remove. False with why.
bool remove_copy(const std::string& path, const struct stat& seen, std::string& why) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != seen.st_ino || now.st_dev != seen.st_dev) {
    why = "was replaced after it was read, so it is not removed";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    why = std::string("cannot be removed (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

bool whole_as(const std::string& text, uint64_t size, const std::string& digest) {
  return text.size() == size && sha256_hex(text) == digest;
}

// The names in folder of rollback copies (".rollback-<inode>-<token>"), of
// the file with this inode, or of any file when inode is null. False with
// errno set when the folder cannot be looked in.
bool copy_names(const std::string& folder, const uint64_t* inode, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string prefix = inode != nullptr ? copy_prefix(*inode) : std::string(kCopyPrefix);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (inode == nullptr) {
      const size_t dash = rest.find('-');
      if (dash == 0 || dash == std::string_view::npos ||
          !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash),
                       [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      rest.remove_prefix(dash + 1);
    }
    if (is_token(rest)) names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

// How many names in folder are the file with this inode on this device;
// SIZE_MAX when the folder cannot be looked in.
size_t names_of(const std::string& folder, uint64_t inode, dev_t device) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return static_cast<size_t>(-1);
  size_t count = 0;
  // Every name is looked at: on some file systems a folder's entry numbers
  // are not the files' inode numbers.
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode &&
        st.st_dev == device)
      ++count;
  }
  ::closedir(dir);
  return count;
}

// The inode number a copy's name was made for.
uint64_t inode_named(std::string_view name) {
  name.remove_prefix(std::strlen(kCopyPrefix));
  uint64_t inode = 0;
  (void)std::from_chars(name.data(), name.data() + name.size(), inode);
  return inode;
}

// The copy a mark names, known by the digest of its name, so that a user
// who may read the mark cannot put something at that name first. Whoever
// may write the file can mark it, naming any copy: only one of this very
// file is taken, on its device and named for its inode, in the mark's
// folder or beside the name read (the folder moved since: renamed, or
// reached through another mount). A copy beside it named for another inode
// is taken only where no file of that inode is there any more (the folder
// was restored as a copy of itself, which gave its files new numbers): the
// copy of a file beside it is never taken for another. Empty with why (and
// errno in err) when none is there; gone when none is in the mark's folder,
// which could be looked in, nor beside the file.
std::string marked_copy(const RollbackMark& mark, const struct stat& st, const std::string& file,
                        std::string& why, int& err, bool& gone) {
  err = 0;
  gone = false;
  const uint64_t inode = st.st_ino;
  std::vector<std::string> names;
  const auto named = [&](const std::string& folder) -> std::string {
    for (const std::string& name : names) {
      if (sha256_hex(name) == mark.name_digest) return folder + "/" + name;
    }
    return {};
  };
  std::string found;
  if (copy_names(mark.folder, &inode, names)) {
    found = named(mark.folder);
  } else {
    err = errno;
  }
  const std::string beside = folder_of(file);
  if (found.empty() && beside != mark.folder && copy_names(beside, &inode, names)) found = named(beside);
  if (found.empty() && copy_names(beside, nullptr, names)) {
    found = named(beside);
    const uint64_t other = found.empty() ? 0 : inode_named(found.substr(beside.size() + 1));
    if (!found.empty() && names_of(beside, other, st.st_dev) != 0) {
      why = found + " is the old content of another file beside it (inode " + std::to_string(other) +
            "), not of " + file;
      err = 0;
      return {};
    }
  }
  struct stat cs {};
  if (!found.empty() && ::lstat(found.c_str(), &cs) == 0 && cs.st_dev != st.st_dev) {
    why = found + " lies on another file system than " + file;
    err = 0;
    return {};
  }
  if (!found.empty()) {
    err = 0;
  } else if (err != 0) {
    why = "the folder of its old content, " + mark.folder + ", cannot be looked in (" + std::strerror(err) +
          "), nor is it beside " + file;
  } else {
    why = "its old content, kept in " + mark.folder + "/" + copy_prefix(inode) + "..., is gone";
    gone = true;
  }
  return found;
}

// The cut-short save is over: the mark goes, then the copy (only the file
// read as the cut-short save's old content, and only if it is still there;
// none when read is null). A mark never outlives its copy: a kill between
// them leaves the copy alone, which nothing names, and the next save of the
// file removes.
bool settle_marked(int fd, const std::string& copy, const struct stat* read, const std::string& file,
                   TakenBack& out) {
  if (!unmark_file(fd) && errno != ENODATA) {
    const int err = errno;
    out.error = "a save of it was cut short, and its mark cannot be removed (" +
                std::string(std::strerror(err)) + ") - read or save " + file + " as a user who may write it";
    return false;
  }
  std::string why;
  if (read != nullptr) (void)remove_copy(copy, *read, why);
  out.settled = true;
  return true;
}

// The old content written back over the file, where this user may write it;
// false where the file is left as it is and read from the copy meanwhile.
bool put_back(int fd, const std::string& file, const std::string& copy, bool writable,
              std::string_view content) {
  if (!writable) {
    say_once(file + ": a save of this file was cut short; its old content is read from " + copy +
             " until it is put back - by the next reader who may write the file and finds no other "
             "reader holding it");
    return false;
  }
  if (!rewrite_in_place(fd, content)) {
    const int failed = errno;
    say_once(file + ": a save of this file was cut short, and putting its old content back from " + copy +
             " failed (" + std::strerror(failed) + "); it is read from there until it can be put back");
    return false;
  }
  return true;
}

// Whether text is what the save that kept old and new could have left in
// the file, cut short at any moment (by a kill, or a power cut that kept
// some of its pages): at every byte the old content's or the new content's,
// and its length one of theirs or between. Anything else was written into
// the file after that save ended.
bool left_by_save(std::string_view text, std::string_view old, std::string_view now) {
  if (text.size() < std::min(old.size(), now.size()) || text.size() > std::max(old.size(), now.size()))
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(i < old.size() && text[i] == old[i]) && !(i < now.size() && text[i] == now[i])) return false;
  }
  return true;
}

// The copy a marked save kept (its old content, then its new content), read
// and checked against the mark. False with why (and errno in err).
bool read_marked_copy(const std::string& copy, const RollbackMark& mark, size_t limit, std::string& content,
                      struct stat& seen, std::string& why, int& err) {
  const uint64_t size = mark.old_size + mark.new_size;
  if (copy.empty() || mark.old_size > limit || mark.new_size > limit || size < mark.old_size) return false;
  if (!read_copy(copy, static_cast<long long>(size), static_cast<size_t>(size), content, seen, why, err))
    return false;
  const std::string_view text(content);
  return whole_as(std::string(text.substr(0, mark.old_size)), mark.old_size, mark.old_digest) &&
         whole_as(std::string(text.substr(mark.old_size)), mark.new_size, mark.new_digest);
}

TakenBack take_back_marked(int fd, const std::string& value, const std::string& file, bool writable,
                           size_t limit) {
  TakenBack out;
  out.found = true;
  RollbackMark mark;
  struct stat st {};
  if (!parse_mark(value, mark) || ::fstat(fd, &st) != 0) {
    out.error = std::string("a save of it was cut short, and its mark (") + kRollbackMark +
                ") cannot be read" + lost_remedy(file);
    return out;
  }
  std::string why;
  int err = 0;
  bool gone = false;
  const std::string copy = marked_copy(mark, st, file, why, err, gone);
  // Cut short before its first write into the file, or after its last; or,
  // its copy gone (a save names it before it marks the file, and removes it
  // after the mark), written after the save ended at a length that save
  // could not have left (left_by_save, without the bytes to compare).
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string text;
  const bool read = size <= limit && read_whole(fd, text, limit);
  const bool written_after = gone && (size < std::min(mark.old_size, mark.new_size) ||
                                      size > std::max(mark.old_size, mark.new_size));
  std::string copy_text;
  struct stat seen {};
  if (read && (written_after || whole_as(text, mark.old_size, mark.old_digest) ||
               whole_as(text, mark.new_size, mark.new_digest))) {
    out.whole = true;
    out.content = std::move(text);
    if (!writable) return out;
    // Cut short before its flush, the content may be whole only in memory: on
    // disk before the mark and the copy go, or a power cut leaves a mix.
    if (::fsync(fd) != 0) {
      const int failed = errno;
      out.error = "a save of it was cut short, and the file cannot be flushed to disk (" +
                  std::string(std::strerror(failed)) + ") - read or save " + file +
                  " again once the disk is sound: its old content is kept until then";
      say_once(file + ": " + out.error);
      return out;
    }
    watch_save_moment(SaveMoment::kCutShortFlushed, file);
    // The copy goes only once read as the one this mark names.
    const bool kept = read_marked_copy(copy, mark, limit, copy_text, seen, why, err);
    if (settle_marked(fd, copy, kept ? &seen : nullptr, file, out)) {
      say_once(file + (written_after
                           ? ": a save of this file was cut short, and the file was written after it "
                             "ended: what was written is kept"
                           : ": a save of this file was cut short before or after it changed the "
                             "file, which is whole"));
    }
    return out;
  }
  if (!read_marked_copy(copy, mark, limit, copy_text, seen, why, err)) {
    if (why.empty()) why = copy + " does not hold the old content that save kept";
    out.error =
        "a save of it was cut short, and its old content cannot be put back: " + why +
        (err == EACCES ? " - read or save " + file +
                             // The owner is sent to no one but the owner.
                             (st.st_uid == ::geteuid() ? " as root, or" : " as root, as its owner, or") +
                             " as a user who may read its old content there: that puts the old content back"
                       : lost_remedy(file));
    return out;
  }
  const std::string_view old_content = std::string_view(copy_text).substr(0, mark.old_size);
  // Written into after the save ended (by another program that keeps the
  // file's links): that content is the newest, and the save's mark is void.
  if (read && !left_by_save(text, old_content, std::string_view(copy_text).substr(mark.old_size))) {
    out.whole = true;
    out.content = std::move(text);
    if (!writable) return out;
    watch_save_moment(SaveMoment::kCutShortFlushed, file);
    if (settle_marked(fd, copy, &seen, file, out)) {
      say(file +
          ": a save of this file was cut short, and the file was written after it ended: what was "
          "written is kept");
    }
    return out;
  }
  out.whole = true;
  out.content = std::string(old_content);
  if (!put_back(fd, file, copy, writable, out.content)) return out;
  watch_save_moment(SaveMoment::kCutShortFlushed, file);
  if (settle_marked(fd, copy, &seen, file, out)) {
    say(file + ": a save of this file was cut short; its old content was put back from " + copy);
  }
  return out;
}

// Unmarked: the copies beside the file that root, its owner or this user
// wrote, regular and of one link; the newest is the cut-short save's.
bool find_trusted_copy(int fd, const std::string& file, std::string& path, struct stat& seen) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string folder = folder_of(file);
  const uint64_t inode = st.st_ino;
  std::vector<std::string> names;
  if (!copy_names(folder, &inode, names)) return false;
  const uid_t me = ::geteuid();
  bool found = false;
  for (const std::string& name : names) {
    const std::string candidate = folder + "/" + name;
    struct stat cs {};
    if (::lstat(candidate.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) || cs.st_nlink != 1 ||
        cs.st_dev != st.st_dev)
      continue;
    if (cs.st_uid != 0 && cs.st_uid != st.st_uid && cs.st_uid != me) continue;
    const bool newer =
        !found || cs.st_mtim.tv_sec > seen.st_mtim.tv_sec ||
        (cs.st_mtim.tv_sec == seen.st_mtim.tv_sec && cs.st_mtim.tv_nsec > seen.st_mtim.tv_nsec);
    if (newer) {
      path = candidate;
      seen = cs;
      found = true;
    }
  }
  return found;
}

TakenBack take_back_unmarked(int fd, const std::string& file, bool writable, size_t limit) {
  TakenBack out;
  std::string copy;
  struct stat seen {};
  if (!find_trusted_copy(fd, file, copy, seen)) return out;
  out.found = true;
  std::string why;
  int err = 0;
  if (!read_copy(copy, -1, limit, out.content, seen, why, err)) {
    out.content.clear();
    struct stat st {};
    const bool owner = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    out.error =
        "a save of it was cut short, and its old content cannot be put back: " + why +
        (err == EACCES ? " - read or save " + file + (owner ? " as root" : " as root or as its owner") +
                             ": that puts the old content back"
                       : " - check " + file + ", put it right, and remove " + copy);
    return out;
  }
  out.whole = true;
  if (!put_back(fd, file, copy, writable, out.content)) return out;
  watch_save_moment(SaveMoment::kCutShortFlushed, file);
  // Unmarked, the copy is all that says a save was cut short: while it is
  // there, it is put back again over whatever is saved later.
  std::string why_kept;
  if (!remove_copy(copy, seen, why_kept)) {
    out.error = "a save of it was cut short; its old content was put back, but " + copy + " " + why_kept +
                ", and would be put back over every later save - remove it as its owner or root";
    say_once(file + ": " + out.error);
    return out;
  }
  (void)sync_folder(folder_of(file));
  out.settled = true;
  say(file + ": a save of this file was cut short; its old content was put back from " + copy);
  return out;
}

}  // namespace

bool read_whole(int fd, std::string& out, size_t limit) {
  out.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (static_cast<size_t>(n) > limit - out.size()) {
      out.clear();
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

std::string folder_of(const std::string& file) {
  const size_t cut = file.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : file.substr(0, cut);
}

namespace {

std::atomic<long long> lock_wait_ms{10000};

}  // namespace

namespace {

// The open file's lock of type (F_RDLCK, F_WRLCK) over the whole file,
// without waiting; false with errno set.
bool try_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int done = 0;
  do {
    done = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (done != 0 && errno == EINTR);
  return done == 0;
}

// Another lock stands in the way (else the locks themselves fail).
bool lock_taken() { return errno == EAGAIN || errno == EACCES; }

}  // namespace

Locked lock_file(int fd, LockFor use) {
  // Tried without blocking, so the wait has an end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms.load());
  for (;;) {
    if (try_lock(fd, use == LockFor::kReading ? F_RDLCK : F_WRLCK)) return Locked::kYes;
    if (!lock_taken()) return Locked::kNoLocks;
    if (use == LockFor::kWritingOrReading) {
      if (try_lock(fd, F_RDLCK)) return Locked::kShared;
      // A descriptor open for writing only cannot share: it waits.
      if (!lock_taken() && errno != EBADF) return Locked::kNoLocks;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Locked::kHeld;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// "process 123 (name)", or "process 123" where its name cannot be read.
std::string process_named(const std::string& pid) {
  std::string name;
  if (FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "re")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, comm) != nullptr) name = buffer;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return "process " + pid + (name.empty() ? "" : " (" + name + ")");
}

// The processes whose open files hold the lock that /proc/locks shows as
// entry (its line without its number): locks of open files show no process
// there.
std::vector<std::string> holders_of_open_file_lock(std::string_view entry) {
  std::vector<std::string> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* dir_entry = ::readdir(proc)) {
    const std::string pid = dir_entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string fds = "/proc/" + pid + "/fdinfo";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool found = false;
    while (const dirent* fd = ::readdir(dir)) {
      if (found || fd->d_name[0] == '.') continue;
      FILE* info = std::fopen((fds + "/" + fd->d_name).c_str(), "re");
      if (info == nullptr) continue;
      char line[256];
      while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        const std::string_view view(line);
        const size_t colon = view.find(": ");
        found = view.substr(0, 5) == "lock:" && colon != std::string_view::npos &&
                view.substr(colon + 2) == entry;
      }
      std::fclose(info);
    }
    ::closedir(dir);
    if (found) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

std::string lock_holders(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  char device[64];
  std::snprintf(device, sizeof device, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return {};
  std::set<std::string> named;
  std::string text;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string_view view(line);
    // Record locks only (a save's queue is a flock), and no waiter.
    if (view.find(device) == std::string_view::npos || view.find("->") != std::string_view::npos ||
        view.find("FLOCK") != std::string_view::npos)
      continue;
    const size_t colon = view.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view entry = view.substr(colon + 2);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    const bool reading = view.find(" READ ") != std::string_view::npos;
    std::vector<std::string> pids;
    unsigned long long pid = 0;
    if (view.find("OFDLCK") != std::string_view::npos) {
      pids = holders_of_open_file_lock(entry);
    } else if (std::sscanf(line, "%*[^:]: %*s %*s %*s %llu", &pid) == 1) {
      pids.push_back(std::to_string(pid));
    }
    for (const std::string& p : pids) {
      const std::string holder =
          process_named(p) + (reading ? " holds it for reading" : " holds it for writing");
      if (named.insert(holder).second) text += (text.empty() ? "" : ", ") + holder;
    }
  }
  std::fclose(locks);
  return text;
}

std::string locked_text(const std::string& holders) {
  if (holders.empty()) {
    return " is locked by another process - end or close what holds it open (another program reading, "
           "editing or saving it), then try again";
  }
  return " is locked by another process - " + holders + ": end it, or close the file in it, then try again";
}

bool unlock_file(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::chrono::milliseconds lock_wait() { return std::chrono::milliseconds(lock_wait_ms.load()); }

void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ms = wait.count(); }

bool write_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

bool rewrite_in_place(int fd, std::string_view bytes) {
  return write_at(fd, bytes, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
}

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  (void)::close(fd);
  errno = err;
  return synced;
}

bool new_rollback_name(uint64_t inode, std::string& name) {
  // Unpredictable, or another user could take the name first in a folder
  // open to all and block every save in place of the file.
  unsigned char random[kTokenDigits / 2] = {};
  ssize_t got = 0;
  do {
    got = ::getrandom(random, sizeof random, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) {
    if (got >= 0) errno = EAGAIN;
    return false;
  }
  name = copy_prefix(inode) + to_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  return true;
}

Marking mark_file(int fd, const RollbackMark& mark) {
  const std::string value = mark_text(mark);
  if (::fsetxattr(fd, kRollbackMark, value.data(), value.size(), 0) != 0) {
    return errno == ENOTSUP ? Marking::kUnsupported : Marking::kFailed;
  }
  // On disk before the first byte of the new content is.
  if (::fsync(fd) != 0) {
    const int err = errno;
    (void)::fremovexattr(fd, kRollbackMark);
    errno = err;
    return Marking::kFailed;
  }
  return Marking::kMarked;
}

bool unmark_file(int fd) { return ::fremovexattr(fd, kRollbackMark) == 0; }

bool keeps_marks(int fd) {
  std::string value;
  return read_mark(fd, value) != MarkFound::kUnsupported;
}

bool has_cut_short_save(int fd, const std::string& file) {
  std::string value;
  switch (read_mark(fd, value)) {
    case MarkFound::kFound:
      return true;
    case MarkFound::kUnsupported: {
      std::string copy;
      struct stat seen {};
      return find_trusted_copy(fd, file, copy, seen);
    }
    default:
      return false;
  }
}

TakenBack take_back_cut_short_save(int fd, const std::string& file, bool writable, size_t limit) {
  std::string value;
  switch (read_mark(fd, value)) {
    case MarkFound::kFound:
      return take_back_marked(fd, value, file, writable, limit);
    case MarkFound::kUnsupported:
      return take_back_unmarked(fd, file, writable, limit);
    case MarkFound::kUnreadable: {
      // A user who may not read the mark may not read the file either, and
      // so never saves it in place.
      TakenBack out;
      out.unknown = true;
      return out;
    }
    default:
      return {};
  }
}

bool all_names_in(const std::string& folder, const struct stat& st) {
  return names_of(folder, st.st_ino, st.st_dev) == static_cast<size_t>(st.st_nlink);
}

bool is_rollback_copy_of(std::string_view name, uint64_t inode) {
  const std::string prefix = copy_prefix(inode);
  return name.substr(0, prefix.size()) == prefix && is_token(name.substr(prefix.size()));
}

}  // namespace bx::platform
