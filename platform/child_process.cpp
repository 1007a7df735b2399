/*
 * Runs a helper program with its standard input and output on pipes and trades lines with it.
 * start() fills pid_ and the two pipe ends; write_line() sends down one, and read_line() gathers
 * bytes from the other in pending_ until a line is complete. finish() and stop() both end in
 * wait_or_kill(), which reaps the child and resets pid_, so start() can be called again
 * afterwards.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace bx::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() { finish(2000); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         bool own_process_group) {
  if (pid_ > 0) {
    error_ = "a child is already running";
    return false;
  }
  int in[2], out[2];
  // Close-on-exec keeps our ends out of the child: with a copy of in[1] it would never see the end
  // of its input when we close ours. The copies dup2 makes at 0 and 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must stay unchanged until the spawn is done.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A child that goes away must not end this process on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_process_group) {
    // Group 0 means a new group numbered after the child's own pid; it takes effect only with the
    // flag set below.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    error_ = "cannot start " + program + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  pending_.clear();
  return true;
}

bool ChildProcess::read_line(std::string& line, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered text comes before the deadline and the descriptor, so lines that arrived together
    // need no further poll, even with a timeout of 0. After one read of "a\nb\nc" two calls return
    // "a" and "b"; "c" stays until its newline arrives.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (from_child_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of output or a read error: the next turn finds no newline and a closed descriptor and
      // returns false. An unfinished last line is not handed out.
      close_fd(from_child_);
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::write_line(const std::string& line) {
  if (to_child_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from done.
    const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int ChildProcess::finish(int timeoutMs) {
  // A child that reads to the end of its input ends on this, so it has to come before the wait.
  close_fd(to_child_);
  return wait_or_kill(timeoutMs);
}

int ChildProcess::stop(int timeoutMs) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  close_fd(to_child_);
  return wait_or_kill(timeoutMs);
}

int ChildProcess::wait_or_kill(int timeoutMs) {
  int status = -1;
  if (pid_ > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int ws = 0;
    pid_t done = 0;
    // waitpid gives 0 while the child still runs. It is asked before the clock, so a child that
    // has already ended is reaped even with a timeout of 0.
    while ((done = ::waitpid(pid_, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
    } else if (done == pid_ && WIFEXITED(ws)) {
      // Only a normal exit sets status; after a signal, ours or another, it stays -1.
      status = WEXITSTATUS(ws);
    }
    pid_ = -1;
  }
  close_fd(from_child_);
  return status;
}

}  // namespace bx::platform
