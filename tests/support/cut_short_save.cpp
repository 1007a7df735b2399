/*
 * Runs a save in a child process that kills itself at a chosen moment, then turns the way the
 * child ended into an empty string or a reason. A second function works out the content that a
 * half-done save leaves, for comparison.
 */
#include "support/cut_short_save.h"

#include <signal.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "support/other_user.h"

namespace bxtest {

std::string save_cut_short(const std::filesystem::path& path, const std::string& bytes, unsigned uid,
                           unsigned gid, const std::vector<unsigned>& groups, bx::platform::SaveMoment at) {
  // Made before the fork: the child of a process with threads allocates nothing.
  const std::vector<gid_t> ids(groups.begin(), groups.end());
  const std::string file = path.string();
  const UnprivilegedRun run =
      run_in_child([&](std::string& why) { return uid == ::geteuid() || become_user(uid, gid, ids, why); },
                   [&](std::string& error) {
                     // Set in the child only, so saves of the parent are not killed. SIGKILL
                     // cannot be caught, so no cleanup runs after it.
                     bx::platform::set_save_watch([at](bx::platform::SaveMoment moment, const std::string&) {
                       if (moment == at) ::raise(SIGKILL);
                     });
                     return bx::platform::replace_file_atomically(file, bytes, error);
                   });
  if (run.signal == SIGKILL) return {};
  if (run.ran && run.result) return "the save ended whole: it did not write in place";
  if (run.ran) return "the save failed before it wrote into the file: " + run.text;
  return run.text;
}

// With 10 old and 6 new bytes, half is 3: three new bytes, then old bytes 3 to 9. An old text of 3
// bytes or fewer adds nothing.
std::string half_saved(const std::string& old, const std::string& bytes) {
  const size_t half = bytes.size() / 2;
  return bytes.substr(0, half) + (old.size() > half ? old.substr(half) : std::string());
}

}  // namespace bxtest
