#include "platform/shell_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace bx::platform {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

}  // namespace

bool shell_available() { return ::access(kShell, X_OK) == 0; }

bool start_shell_command(const char* command, int pipe_mode, ShellCommand* out) {
  int ends[2] = {-1, -1};
  if (pipe_mode != 0 && ::pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_mode == 'r') posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  if (pipe_mode == 'w') posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The command starts with no signal blocked and SIGPIPE at its default,
  // whatever the calling thread has.
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  // Its own session makes it the leader of a process group of its own too
  // (a process group of its own alone would leave it a background job of our
  // terminal, stopped by SIGTTOU or SIGTTIN when it touches the terminal).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kShell, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  int ours = -1;
  if (pipe_mode == 'r') {
    ::close(ends[1]);
    ours = ends[0];
  } else if (pipe_mode == 'w') {
    ::close(ends[0]);
    ours = ends[1];
  }
  if (rc != 0) {
    if (ours >= 0) ::close(ours);
    errno = rc;
    return false;
  }
  out->pid = pid;
  out->pipe = ours;
  return true;
}

int wait_shell_command(int pid, const std::function<bool()>& stopped, bool* was_stopped) {
  *was_stopped = false;
  for (;;) {
    // Not reaped yet (WNOWAIT): until then the group's id cannot be reused,
    // so the kill below never reaches another process.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == -1 && errno == EINTR) continue;
    if (r == -1) return -1;
    if (info.si_pid == pid) break;
    if (!*was_stopped && stopped && stopped()) {
      *was_stopped = true;
      end_shell_command(pid);
    }
    std::this_thread::sleep_for(kWaitSlice);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void end_shell_command(int pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace bx::platform
