#pragma once
// The old content of a file that a save rewrites in place. A save renames a
// new file over the old one only where the new file is the same to everyone
// (platform/atomic_file.h); otherwise it writes into the file itself. Before
// it touches the file it keeps the old content whole beside it, followed by
// the new, in a rollback copy (".rollback-<inode>-<random>" in the folder of
// the name it saves through), and marks the file with an extended attribute
// that holds the copy's folder, the digest of its name, and the lengths and
// digests of the old and the new content. Only a user who may write the
// file can set that mark; the save removes it once the new content is whole
// on disk. The copy is named before the mark is set and removed after the
// mark is: a mark never names a copy that is not there yet or any more, so
// whatever a kill leaves, a marked file's copy is there. (Where a copy is
// gone all the same, removed by hand, the file is kept as it is only where
// its length is one the save could not have left.)
//
// Whoever next reads the file through read_saved_file (platform/
// regular_file.h) or saves it, through any of its names, finds the mark. A
// file that holds the old or the new content whole is kept as it is; so is
// one written into after the save ended (a byte neither the old content's
// nor the new one's at its place, or a length neither's nor between): the
// mark is void, and the copy goes. Otherwise the old content is taken from
// the copy the mark names, and only when the copy's bytes are the ones the
// mark names. Nothing else beside the
// file is ever read as old content: what another user leaves there, a copy
// of an earlier save, a copy left for a file that has since been replaced or
// whose inode number a new file took, none of them carries the file's mark.
// Anyone who may write the file may set a mark on it, naming any copy: a
// copy is taken, or removed, only where it is this very file's (on its
// device, named for its inode), never another file's beside it.
// A cut-short save that cannot be taken back (the copy unreadable to the
// user, gone, or not the old content) is an error that says what to do,
// never the half-written file read as good.
//
// Where the file system keeps no extended attributes (ramfs, some network
// file systems), the save in place goes on unmarked: its copy (the old
// content alone) is found by its name beside the name read, and trusted
// only where root, the file's owner or the reading user wrote it. A file with a name (hard link) in
// another folder, where the copy would not be found, is not saved in place
// there.
//
// A save in place, and whoever writes a cut-short save back, holds the
// file's lock for writing throughout (a save waits for it holding no lock
// for reading, so two saves never wait for each other); read_saved_file holds its lock for
// reading while it reads, so no reader sees a live save's half-written file
// (lock_file below).

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::platform {

// The extended attribute that marks a file a save is rewriting in place. A
// save never copies it to another file.
inline constexpr const char* kRollbackMark = "user.brennix.rollback";

// The folder of a file path ("." for a bare name).
std::string folder_of(const std::string& file);

// The locks of a saved file are record locks of the open file (fcntl
// F_OFD_SETLK, over the whole file). One for writing needs the file open
// for writing, so a user who may only read the file can never hold one, and
// a reader's lock never holds up another read. Every user who may read the
// file may hold its read lock, so only what must write into the file
// itself waits for readers, and not for long.
enum class LockFor {
  kReading,           // shared with other readers; a lock for writing is waited for
  kWriting,           // the file to itself; every other lock is waited for
  kWritingOrReading,  // as kWriting, but where only readers hold the file, its
                      // lock for reading at once (fd open for reading too)
};

enum class Locked {
  kYes,      // this descriptor holds the lock asked for
  kShared,   // asked for kWritingOrReading: it holds the lock for reading
  kNoLocks,  // the file system has no locks: the file is used unlocked
  kHeld,     // another process held it for longer than the lock wait
};

// Takes the lock of the open file, waiting while another process holds one
// that stands in the way, but no longer than the lock wait (10 s).
Locked lock_file(int fd, LockFor use);

// Who holds a lock on the open file that stands in the way ("process 12
// (name) holds it for reading", ...); empty where that cannot be told.
std::string lock_holders(int fd);

// What follows the file's path where its lock was held too long, naming
// its holders (lock_holders) where known.
std::string locked_text(const std::string& holders = {});

// Lets go of this descriptor's lock of the open file.
bool unlock_file(int fd);

// How long lock_file waits for a lock another process holds.
std::chrono::milliseconds lock_wait();

// Tests: how long lock_file waits for a lock another process holds.
void set_lock_wait(std::chrono::milliseconds wait);

// The whole content of the open file, read from its start, at most limit
// bytes. False with errno set when a read failed (EFBIG: longer than limit).
bool read_whole(int fd, std::string& out, size_t limit = static_cast<size_t>(-1));

// Writes all of bytes into the open file from offset on. False with errno
// set when a write failed.
bool write_at(int fd, std::string_view bytes, off_t offset);

// Makes the file's content bytes, whole on disk: written from the start, cut
// to length and flushed. False with errno set when a step failed.
bool rewrite_in_place(int fd, std::string_view bytes);

// Makes changes to the folder's names durable; false with errno set when
// that failed.
bool sync_folder(const std::string& folder);

// What a save in place leaves on the file while it rewrites it.
struct RollbackMark {
  std::string folder;       // the rollback copy's folder, a full path
  std::string name_digest;  // sha256_hex of the copy's name there
  uint64_t old_size = 0;
  std::string old_digest;  // sha256_hex of the old content
  uint64_t new_size = 0;
  std::string new_digest;
};

// The name of a new rollback copy of the file with this inode, random; false
// with errno set when the system gives no random bytes.
bool new_rollback_name(uint64_t inode, std::string& name);

enum class Marking { kMarked, kUnsupported, kFailed };

// Whether the open file's file system keeps marks (extended attributes).
bool keeps_marks(int fd);

// Marks the open file and makes the mark durable. kUnsupported where the
// file system keeps no extended attributes; kFailed with errno set.
Marking mark_file(int fd, const RollbackMark& mark);

// Removes the mark from the open file; false with errno set when it stays.
bool unmark_file(int fd);

// Whether a save of the open file (at file, links resolved) may have been
// cut short: cheap, for a reader under the file's lock for reading.
bool has_cut_short_save(int fd, const std::string& file);

struct TakenBack {
  bool found = false;    // a save of the file had been cut short
  bool whole = false;    // content holds the file's whole content, old or new
  bool settled = false;  // the file holds it and nothing takes the save for a live one
  bool unknown = false;  // whether a save was cut short could not be told (its mark unreadable)
  std::string content;
  // Found but not settled: why, naming the file and what to do.
  std::string error;
};

// With fd the file (at file, links resolved) open and locked (for writing
// where writable, else at least for reading): takes back a save of it that
// was cut short. Kept as it is when it holds the old or the new content
// whole; else the old content is written back into the file where writable
// (fd open for writing, the file to itself), else only read. Only a copy of
// this very file is read or removed, and only once its content is the old
// content its mark names. A copy or a file longer than limit is not read.
// Says on standard error what it put back, and what it left unsettled while
// giving the content; an error with no content goes to the caller alone.
TakenBack take_back_cut_short_save(int fd, const std::string& file, bool writable, size_t limit);

// Whether every name (hard link) of the file st lies in folder, beside
// where its rollback copy goes: unmarked, a copy is found only beside the
// name read.
bool all_names_in(const std::string& folder, const struct stat& st);

// Whether name (in a folder) is that of a rollback copy of the file with
// this inode. A save removes those beside the file, where it may, under the
// file's lock once no cut-short save of the file is left: nothing names
// them any more.
bool is_rollback_copy_of(std::string_view name, uint64_t inode);

}  // namespace bx::platform
