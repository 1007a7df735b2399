#pragma once
// Command lines from standard input for a program that runs until it is told
// to stop. SIGINT and SIGTERM end the wait as a line does, so the program can
// stop in order; the end of the input stops nothing, so the program can also
// run in the background with nothing on its input.

#include <string>

namespace bx::platform {

class CommandInput {
 public:
  // Takes SIGINT and SIGTERM from the calling thread and from the threads it
  // starts afterwards: make it before any other thread.
  CommandInput();
  ~CommandInput();
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  enum class Next { kLine, kStop };
  // Blocks until a whole line (returned without its line end) or a stop
  // signal. After the end of the input only a signal ends the wait.
  Next next(std::string& line);

 private:
  int signal_fd_ = -1;  // -1: the signals keep their default action
  bool input_open_ = true;
  std::string pending_;
};

}  // namespace bx::platform
