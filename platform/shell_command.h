#pragma once
// A command run by the system shell for a script, in a session (and so a
// process group) of its own: a stop ends the command together with whatever it
// started (a pipeline, a background job), no signal meant for our process
// group reaches it, and it has no controlling terminal, so nothing it does on
// the terminal we may run on (stty, a read) stops it as a background job.

#include <functional>

namespace bx::platform {

struct ShellCommand {
  int pid = -1;   // also the id of its session and process group
  int pipe = -1;  // our end of its standard output ('r') or input ('w'); -1 for none
};

// The shell can be run.
bool shell_available();
// Starts "/bin/sh -c command"; pipe_mode is 0 (no pipe), 'r' or 'w'. False
// with errno set when it could not start.
bool start_shell_command(const char* command, int pipe_mode, ShellCommand* out);
// Waits for the command to end, asking stopped every few milliseconds; once
// it holds, the command's process group is killed and the wait goes on for
// the (then prompt) end. The wait status, or -1 with errno set (ECHILD when
// the process reaps its children itself). *was_stopped tells whether the
// stop ended it.
int wait_shell_command(int pid, const std::function<bool()>& stopped, bool* was_stopped);
// Kills the process group of a command not yet waited for.
void end_shell_command(int pid);

}  // namespace bx::platform
