#pragma once
// A macro state's commands and files that may wait without end. os.execute
// and io.popen run their command in a process group of its own, and a stop of
// the script ends it with its group, so the call returns; io.open, io.lines,
// io.input and io.output open a pipe, a FIFO or a device as a stream whose
// waits a stop ends, as do the reads of a command's pipe and of standard
// input. The commands a state started and has not waited for yet are kept,
// so that its owner ends them when a script was stopped and when the state
// closes.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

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

// The standard input, output and error of a macro state's scripts, each a
// stream a stop can end where the process's own is no regular file (null
// where it is one, or closed). Lua never closes them (a script's close of a
// standard file is refused, as Lua's own is); they are closed here, after the
// states that used them, without waiting for a reader.
class BxScriptStreams {
 public:
  BxScriptStreams() = default;
  ~BxScriptStreams();
  BxScriptStreams(const BxScriptStreams&) = delete;
  BxScriptStreams& operator=(const BxScriptStreams&) = delete;

  // Opens the three once, with the stop of L's machine.
  void open(lua_State* L);
  FILE* in() const { return in_; }
  FILE* out() const { return out_; }
  FILE* err() const { return err_; }

 private:
  std::atomic<bool> closing_{false};
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

// Replaces os.execute, io.popen, io.open, io.lines, io.input and io.output
// of L, and io.stdin, io.stdout and io.stderr where streams has them. After
// the script context is set; commands and streams outlive L.
void make_script_waits_stoppable(lua_State* L, BxScriptCommands* commands, BxScriptStreams* streams);
// A line print or bx.print_err writes: "[source] text" on the state's
// standard output (warning: error) when that is a stream a stop can end.
// False when the state has none (the line is for bx_trace to print); a line
// that a stop cut short sets *stopped.
bool print_script_line(lua_State* L, const char* source, const std::string& text, bool warning,
                       bool* stopped);
