#pragma once
// Replacing a file so that a crash, a full disk or a failed write never leaves
// it half-written, and the file stays the same to everyone who uses it.
//
// Where a new file can be made the same as the old one to everyone (same
// owner, group and mode, every extended attribute and ACL entry carried over)
// and the file has a single link, the new content goes to a temporary file
// beside the old one, is flushed to disk, and is renamed over it. Otherwise
// (a user the file lets write who could not give a new file its owner or
// group, an ACL only the owner may set, a second hard link) the save writes
// into the file itself, as an open for writing would, after keeping the old
// content whole beside it (platform/save_rollback.h): a save cut short at any
// moment leaves the old content or the new, never a mix.
//
// A caller that saves a snapshot of shared state takes the file's turn first
// (platform/save_turn.h), which orders the saves of one file within the
// process. Between processes, saves of one file queue for its flock, which
// each holds while it reads and replaces the file; no reader of this layer
// takes it, and one held past the lock wait by another program (any reader
// may take one) is passed by. A caller that must keep what another process
// saved makes its bytes from the file as it reads under that lock
// (update_file_atomically); replace_file_atomically writes its bytes whole
// and the last save wins.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bx::platform {

// What a save does with a symbolic link at the path it is given. A link put
// there while a save runs, after the save looked, is replaced by the new
// file either way: its target stays as it was.
enum class LinkAtPath {
  kFollow,   // the link's target is replaced; the link stays
  kReplace,  // the path is the program's own file: the link itself is replaced
             // by the new file and its target is never written
};

// Replaces the content of the file at path with bytes, creating it when it is
// missing. On failure the result is false, error names the step, the path
// and the system's reason, the old file keeps its content and no temporary
// file is left behind. Refused with why: a path that names anything but a
// regular file (a folder, a pipe, a device); an existing file the caller may
// not write (write-protected: root may); one it may write but must rewrite in
// place and may not read (its old content could not be kept), or must
// rewrite in place on a file system that keeps no marks of a save under way
// while it is neither root nor the file's owner, or while the file has a
// name in another folder; a link on the way that another user put in a
// sticky folder anyone may write, unless it is the folder owner's (the
// kernel's rule for such links); a file whose lock another process that may
// write it holds longer than a save waits (platform/save_rollback.h). A
// reader's lock holds up only a save that must write into the file itself.
//
// The temporary file is named ".<name>.tmp<process id>-<random number>" and locked
// while it is written. A save killed before its rename leaves it behind: a
// later save skips a taken name, and removes leftovers of its file that no
// save holds locked and that have not changed for an hour (by the time of
// their last change, which their owner cannot set back). A file renamed onto
// a stale leftover's name between that check and the removal is removed.
bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error,
                             LinkAtPath links = LinkAtPath::kFollow);

// What an update writes over a file: made from its content as it reads
// under the save's locks (null where no file is there yet), into bytes.
// False with error: nothing is written.
using SaveContent = std::function<bool(const std::string* content, std::string& bytes, std::string& error)>;

// No bound on the content an update reads.
inline constexpr size_t kNoSaveLimit = static_cast<size_t>(-1);

// Whether a save that failed with error left the file as it was (else the
// error says where its old content is kept until it is put back). Errors
// leave that to the caller, who says it once with what it keeps.
bool failed_save_left_file(const std::string& error);

// replace_file_atomically with the bytes made from the file's content as it
// reads at that moment, under the lock that every save of the file takes in
// every process: two updates of one file never lose what the other wrote.
// Refused as replace_file_atomically, and where the content is longer than
// limit, or cannot be read by this user.
bool update_file_atomically(const std::string& path, const SaveContent& content, size_t limit,
                            std::string& error);

// Whether path leads through a link that a save does not follow (another
// user's in a sticky folder anyone may write), with why in error.
bool planted_link(const std::string& path, std::string& error);

// The file a save of path writes: the last target of the links at path
// (which may not exist yet); path itself when a link cannot be followed.
std::string saved_file_of(const std::string& path);

// The temporary file that this process's next save of path tries first (path
// names the file itself, not a link; empty where no random number can be
// had); tests place a leftover there.
std::string next_temporary_path(const std::string& path);

// How long a leftover must lie unchanged before a save removes it; tests
// shorten it, as they cannot set a file's change time back.
void set_leftover_seconds(long seconds);

// Moments within a save at which a test looks at the save's files, or ends
// the process as a kill or a crash would.
enum class SaveMoment {
  kNewFileCreated,   // a file of the save's own (the new file that is renamed
                     // over the old one, or the old content's rollback copy)
                     // has just been created, empty; path names it
  kNewFileWritten,   // that file holds all its content; path names it
  kCopyNamed,        // a save in place has named the copy of the old content
                     // beside the file at path, and not marked the file yet
  kRollbackKept,     // a save in place has kept the old content beside the
                     // file at path and marked it, and not written into it yet
  kHalfRewritten,    // a save in place has written the first half of the new
                     // content into the file at path, the rest not yet
  kRewritten,        // a save in place has written all the new content into
                     // the file at path, on disk; its copy and mark still there
  kUnmarked,         // a save in place has removed its mark from the file at
                     // path, and not its copy yet
  kCutShortFlushed,  // the file at path, whose save was cut short, is whole
                     // and flushed to disk; its mark and copy not yet removed
};

// Tests: called at each moment of every save in this process, and of every
// take-back of a cut-short save (none when empty). It runs on the saving or
// reading thread, inside the save or the read.
void set_save_watch(std::function<void(SaveMoment moment, const std::string& path)> watch);

// Tells the watch (if any) of a moment: for the savers and readers here.
void watch_save_moment(SaveMoment moment, const std::string& path);

}  // namespace bx::platform
