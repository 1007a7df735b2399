#pragma once
// Replacing a file so that a crash, a full disk or a failed write never leaves
// it half-written: the new content goes to a temporary file beside the old
// one, is flushed to disk, and only then renamed over it. The new file is the
// old one to its readers and its owner: same owner, group and permission bits.
//
// A caller that saves a snapshot of shared state takes the file's turn first
// (platform/save_turn.h), which orders the saves of one file within the
// process. Between processes nothing orders them: there is no lock across
// processes, so when two processes save one file, each writes its own
// content whole and the last rename wins; what the other saved is lost
// without a word.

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
// and the system's reason, the old file is untouched and no temporary file
// is left behind. Refused with why:
// a path that names anything but a regular file (a folder, a pipe, a
// device); an existing file the caller may not write (write-protected: root
// may); a file whose owner, group or mode the new file could not be given.
//
// The temporary file is named ".<name>.tmp<process id>-<number>" and locked
// while it is written. A save killed before its rename leaves it behind: a
// later save skips a taken name, and removes leftovers of its file that no
// save holds locked and that nothing wrote for an hour.
bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error,
                             LinkAtPath links = LinkAtPath::kFollow);

// The temporary file that this process's next save of path tries first (path
// names the file itself, not a link); tests place a leftover there.
std::string next_temporary_path(const std::string& path);

}  // namespace bx::platform
