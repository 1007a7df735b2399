/*
 * Runs a piece of a test in a forked child and brings back its text through a pipe and its verdict
 * through the exit status: 0 for true, 1 for false, 2 when the preparation failed. run_in_child is
 * the common path; run_as prepares by changing user, run_with_own_mounts by leaving the shared
 * mount namespace. Without root, run_as calls the piece directly in the test's process, and only
 * for the test's own ids.
 */
#include "support/other_user.h"

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace bxtest {
namespace {

constexpr unsigned kNobody = 65534;

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the child writes, until it closes the pipe or the deadline.
std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Slices of 100 ms, so a silent child cannot hold the loop much past the deadline.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// What the child at pid writes to the pipe end from until it closes it, and
// how it ended; killed after a minute.
UnprivilegedRun wait_for(pid_t pid, int from) {
  UnprivilegedRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Read before waiting: a child with more text than the pipe holds cannot exit until someone
  // reads it.
  run.text = read_until_closed(from, deadline);
  ::close(from);
  int status = 0;
  // The same deadline covers both phases, since a child can close the pipe and still run on.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.text = "the child did not finish within a minute";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // Status 2 comes from a failed enter, whose reason is normally in the text already; only an
  // empty text gets the general one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    if (run.text.empty()) run.text = "the child ended without a result";
    return run;
  }
  run.ran = true;
  run.result = WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

UnprivilegedRun run_in_child(const std::function<bool(std::string& why)>& enter,
                             const std::function<bool(std::string& text)>& piece) {
  UnprivilegedRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    run.text = "no pipe to the child";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.text = "cannot fork";
    return run;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    if (!enter(text)) {
      write_all(pipe_fds[1], text);
      ::_exit(2);
    }
    // The _exit below skips exit handlers and stdio buffers copied from the test, which would
    // otherwise run or be flushed twice.
    const bool result = piece(text);
    write_all(pipe_fds[1], text);
    ::_exit(result ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent's write end had to go first, or the read would never see the end.
  return wait_for(pid, pipe_fds[0]);
}

bool become_user(unsigned uid, unsigned gid, const std::vector<gid_t>& groups, std::string& why) {
  // Groups first: once the user is given up, they can no longer be.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    why = "cannot become the user " + std::to_string(uid);
    return false;
  }
  return true;
}

bool running_as_root() { return ::geteuid() == 0; }

unsigned unprivileged_uid() { return running_as_root() ? kNobody : ::geteuid(); }
unsigned unprivileged_gid() { return running_as_root() ? kNobody : ::getegid(); }

UnprivilegedRun run_unprivileged(const std::function<bool(std::string& text)>& piece,
                                 const std::vector<unsigned>& groups) {
  // Without root these are the test's own ids, so run_as accepts them as long as groups is empty.
  return run_as(unprivileged_uid(), unprivileged_gid(), piece, groups);
}

UnprivilegedRun run_as(unsigned uid, unsigned gid, const std::function<bool(std::string& text)>& piece,
                       const std::vector<unsigned>& groups) {
  UnprivilegedRun run;
  if (!running_as_root()) {
    if (!groups.empty() || uid != ::geteuid() || gid != ::getegid()) {
      run.text = "only root can run a piece as another user or in other groups";
      return run;
    }
    run.result = piece(run.text);
    run.ran = true;
    return run;
  }
  // Made before the fork: the child of a process with threads allocates nothing.
  const std::vector<gid_t> ids(groups.begin(), groups.end());
  return run_in_child([&](std::string& why) { return become_user(uid, gid, ids, why); }, piece);
}

UnprivilegedRun run_with_own_mounts(const std::function<bool(std::string& text)>& piece) {
  UnprivilegedRun run;
  if (!running_as_root()) {
    run.text = "only root can have mounts of its own";
    return run;
  }
  // Called after the fork, so the test's own process keeps its mounts; the piece that follows is
  // still root.
  const auto enter = [](std::string& why) {
    // Private from the root down: nothing mounted here reaches the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = "the system refuses a mount namespace";
      return false;
    }
    return true;
  };
  return run_in_child(enter, piece);
}

}  // namespace bxtest
