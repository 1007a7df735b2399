#pragma once
// A save cut short as a kill or a power cut would leave it: a child process
// saves a file in place and is killed once it has written half the new
// content into it. The file then holds the new content's first half and the
// old content's rest.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"

namespace bxtest {

// Saves bytes over path in a child process, as the user uid with the group
// gid and the supplementary groups given (root: 0, 0), killed once half the
// new content is in the file (or at the moment given). Empty when it was
// killed there; else what happened instead (the save ended on its own, or
// could not be run).
std::string save_cut_short(const std::filesystem::path& path, const std::string& bytes, unsigned uid = 0,
                           unsigned gid = 0, const std::vector<unsigned>& groups = {},
                           bx::platform::SaveMoment at = bx::platform::SaveMoment::kHalfRewritten);

// What a save cut short at half leaves in a file that held old: the first
// half of bytes, then old from there on.
std::string half_saved(const std::string& old, const std::string& bytes);

}  // namespace bxtest
