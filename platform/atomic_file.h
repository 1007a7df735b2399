#pragma once
// Replacing a file so that a crash, a full disk or a failed write never leaves
// it half-written: the new content goes to a temporary file beside the old
// one, is flushed to disk, and only then renamed over it.

#include <string>
#include <string_view>

namespace bx::platform {

// Replaces the content of the file at path with bytes, creating it when it is
// missing. A symbolic link is followed: its target is replaced, the link stays.
// A replaced file keeps its permission bits. On failure the result is false,
// error names the step and the system's reason, the old file is untouched and
// no temporary file is left behind. A path that names anything but a regular
// file (a folder, a pipe, a device) is refused with the path and why.
bool replace_file_atomically(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace bx::platform
