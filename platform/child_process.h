#pragma once
// A helper program run beside ours, spoken to through its standard input and
// output one line at a time (its standard error stays ours). Used by tools
// that drive a test peer in its own process.

#include <string>
#include <vector>

namespace bx::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Ends the child as finish(2000) does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program (a path) with args. False with error() naming the cause.
  // In a process group of its own the child gets no signal meant for ours
  // (a terminal's Ctrl-C): we end it in order, when we are done with it.
  bool start(const std::string& program, const std::vector<std::string>& args,
             bool own_process_group = false);
  bool running() const { return pid_ > 0; }
  // One line (without its line end) within timeoutMs; false on time-out or
  // when the child closed its output.
  bool read_line(std::string& line, int timeoutMs);
  bool write_line(const std::string& line);
  // Closes the child's input, waits at most timeoutMs for it to end, kills
  // it after that. Its exit status, or -1 when it was killed or never ran.
  int finish(int timeoutMs);
  // Asks the child to end (SIGTERM), waits at most timeoutMs for it to end,
  // kills it after that. Its exit status, or -1 when a signal ended it.
  int stop(int timeoutMs);
  const std::string& error() const { return error_; }

 private:
  int wait_or_kill(int timeoutMs);

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::string error_;
};

}  // namespace bx::platform
