/*
 * Runs a caller's function in a forked process and trades steps and texts with it over two pipes.
 * The constructor makes the pipes, forks and leaves the child in a loop; start() writes a step
 * number, the child runs it, and answer() reads the text back. Replies wait in the pipe in the
 * order of the steps, so pair each start() with one answer().
 */
#include "support/step_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "support/other_user.h"

namespace bxtest {
namespace {

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Exactly size bytes from fd, within the deadline.
bool read_all(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits a second at most, so with 60000 ms left it polls for 1000; a timeout or an interrupted
    // poll goes round to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StepChild::StepChild(std::function<std::string(int step)> run, unsigned uid, unsigned gid,
                     const std::vector<unsigned>& groups) {
  int ask[2], told[2];
  if (::pipe(ask) != 0) {
    why_ = "no pipe to the child";
    return;
  }
  if (::pipe(told) != 0) {
    ::close(ask[0]);
    ::close(ask[1]);
    why_ = "no pipe from the child";
    return;
  }
  // Made before the fork: the child of a process with threads allocates nothing before it runs.
  const std::vector<gid_t> ids(groups.begin(), groups.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ask[1]);
    ::close(told[0]);
    std::string why;
    // The exit closes the child's pipe ends, so answer() meets end of file and returns "no
    // answer".
    if (uid != ::geteuid() && !become_user(uid, gid, ids, why)) ::_exit(2);
    int32_t step = 0;
    const auto forever = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (read_all(ask[0], &step, sizeof step, forever)) {
      const std::string text = run(step);
      // The length goes first, in 4 bytes: "ok" is sent as 2, then its two characters.
      const uint32_t size = static_cast<uint32_t>(text.size());
      if (!write_all(told[1], &size, sizeof size) || !write_all(told[1], text.data(), text.size())) break;
    }
    ::_exit(0);
  }
  ::close(ask[0]);
  ::close(told[1]);
  if (pid_ < 0) {
    ::close(ask[1]);
    ::close(told[0]);
    why_ = "cannot fork";
    return;
  }
  ask_ = ask[1];
  told_ = told[0];
}

StepChild::~StepChild() {
  if (ask_ >= 0) ::close(ask_);
  if (told_ >= 0) ::close(told_);
  // After a failed fork pid_ is -1, and kill() with -1 would signal every process it may. SIGKILL
  // also ends a child still busy in a step; waitpid() then leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void StepChild::start(int step) {
  const int32_t value = step;
  if (ask_ >= 0) (void)write_all(ask_, &value, sizeof value);
}

std::string StepChild::answer() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  uint32_t size = 0;
  if (told_ < 0 || !read_all(told_, &size, sizeof size, deadline)) return "no answer";
  std::string text(size, '\0');
  if (!read_all(told_, text.data(), size, deadline)) return "no answer";
  return text;
}

}  // namespace bxtest
