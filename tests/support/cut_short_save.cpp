#include "support/cut_short_save.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/atomic_file.h"

namespace bxtest {

std::string save_cut_short(const std::filesystem::path& path, const std::string& bytes, unsigned uid,
                           unsigned gid, const std::vector<unsigned>& groups) {
  // Made before the fork: the child of a process with threads allocates nothing.
  const std::vector<gid_t> ids(groups.begin(), groups.end());
  const std::string file = path.string();
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) {
    if (uid != ::geteuid() && (::setgroups(ids.size(), ids.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0))
      ::_exit(3);
    bx::platform::set_save_watch([](bx::platform::SaveMoment moment, const std::string&) {
      if (moment == bx::platform::SaveMoment::kHalfRewritten) ::raise(SIGKILL);
    });
    std::string error;
    const bool saved = bx::platform::replace_file_atomically(file, bytes, error);
    if (!saved) std::fprintf(stderr, "the save to be cut short failed: %s\n", error.c_str());
    ::_exit(saved ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost the child";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "cannot become the user " + std::to_string(uid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "the save ended whole: it did not write in place";
  return "the save failed before it wrote into the file";
}

std::string half_saved(const std::string& old, const std::string& bytes) {
  const size_t half = bytes.size() / 2;
  return bytes.substr(0, half) + (old.size() > half ? old.substr(half) : std::string());
}

}  // namespace bxtest
