/*
 * Waits on two sources at once: standard input for lines and a signalfd for SIGINT and SIGTERM.
 * The constructor blocks both signals so that they queue on the descriptor instead of ending the
 * process, and the destructor undoes this. next() hands out buffered lines before it polls again.
 */
#include "platform/command_input.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace bx::platform {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A line, or what is left of the input at its end.
bool take_line(std::string& pending, bool input_open, std::string& line) {
  size_t end = pending.find('\n');
  if (end == std::string::npos) {
    if (input_open || pending.empty()) return false;
    end = pending.size();
  }
  line = pending.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // With "ab\ncd" end is 2 and three characters go, leaving "cd"; a last "ab" without a newline
  // has end equal to its size, and just those two go.
  pending.erase(0, end < pending.size() ? end + 1 : end);
  return true;
}

}  // namespace

CommandInput::CommandInput() {
  const sigset_t set = stop_signals();
  // Blocked before the descriptor exists: a signal arriving in between stays pending and is read
  // from it later.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the default action still stops us
}

CommandInput::~CommandInput() {
  if (signal_fd_ < 0) return;
  ::close(signal_fd_);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CommandInput::Next CommandInput::next(std::string& line) {
  for (;;) {
    if (take_line(pending_, input_open_, line)) return Next::kLine;
    pollfd fds[2];
    nfds_t n = 0;
    if (signal_fd_ >= 0) fds[n++] = pollfd{signal_fd_, POLLIN, 0};
    // The slot of standard input is 1 behind the signal descriptor, or 0 without one.
    const nfds_t input = n;
    if (input_open_) fds[n++] = pollfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(n > 0 ? fds : nullptr, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Next::kStop;
    }
    if (signal_fd_ >= 0 && (fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return Next::kStop;
    }
    // Any event counts, since a closed pipe may report POLLHUP without POLLIN; the read then
    // returns 0 and ends the input.
    if (input_open_ && fds[input].revents != 0) {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        input_open_ = false;
      } else {
        pending_.append(buffer, static_cast<size_t>(got));
      }
    }
  }
}

}  // namespace bx::platform
