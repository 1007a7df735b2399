#pragma once
// The old content of a file that a save rewrites in place. A save renames a
// new file over the old one only where the new file is the same to everyone
// (platform/atomic_file.h); otherwise it writes into the file itself. Before
// it touches the file, it keeps the old content whole beside it, in a
// rollback copy named for the file's inode (".rollback-<inode>" in the file's
// folder, so every name of the file in that folder finds it), and removes the
// copy once the new content is whole on disk. A save cut short in between
// leaves the copy: whoever next reads the file through read_saved_file
// (platform/regular_file.h) or saves it takes the old content back from it.
//
// A save in place, and whoever takes a cut-short save back, holds the file's
// exclusive lock (flock) throughout; read_saved_file holds its shared lock
// while it reads, so no reader sees a live save's half-written file.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bx::platform {

// The rollback copy of the file with this inode in folder.
std::string rollback_path(const std::string& folder, uint64_t inode);

// The folder of a file path ("." for a bare name).
std::string folder_of(const std::string& file);

// Waits for the lock of the open file; false where the file system has no
// locks (the file is used unlocked then).
bool lock_file(int fd, bool exclusive);

// The whole content of the open file, read from its start. False with errno
// set when a read failed.
bool read_whole(int fd, std::string& out);

// Writes all of bytes into the open file from offset on. False with errno
// set when a write failed.
bool write_at(int fd, std::string_view bytes, off_t offset);

// Makes the file's content bytes, whole on disk: written from the start, cut
// to length and flushed. False with errno set when a step failed.
bool rewrite_in_place(int fd, std::string_view bytes);

// Makes changes to the folder's names durable; a failure is not reported.
void sync_folder(const std::string& folder);

// Whether a rollback copy of the open file (at file, links resolved) is there.
bool has_rollback(int fd, const std::string& file);

struct TakenBack {
  bool found = false;     // a save of the file had been cut short
  bool readable = false;  // its old content could be read: content holds it
  bool restored = false;  // the file holds the old content again, the copy is gone
  std::string content;
};

// With fd the file (at file, links resolved) open and locked exclusively:
// takes back a save of it that was cut short. The old content is written
// back into the file when writable (fd open for writing) and the copy is
// removed; else it is only read. Says so on standard error, once per copy.
TakenBack take_back_cut_short_save(int fd, const std::string& file, bool writable);

}  // namespace bx::platform
