#pragma once
// A macro state's commands and files that may wait without end. os.execute
// and io.popen run their command in a process group of its own, and a stop of
// the script ends it with its group, so the call returns; io.open, io.lines,
// io.input and io.output open a pipe, a FIFO or a device as a stream whose
// waits a stop ends, as do the reads of a command's pipe and of standard
// input. The commands a state started and has not waited for yet are kept,
// so that its owner ends them when a script was stopped and when the state
// closes.

#include <mutex>
#include <set>

#include <lua.hpp>

class BxScriptCommands {
 public:
  void add(int pid);
  void remove(int pid);
  // Kills the process group of every command not yet waited for.
  void end_all();

 private:
  std::mutex mutex_;
  std::set<int> pids_;
};

// Replaces os.execute, io.popen, io.open, io.lines, io.input and io.output
// of L, and io.stdin when standard input is not a regular file. After the
// script context is set; commands outlives L.
void make_script_waits_stoppable(lua_State* L, BxScriptCommands* commands);
