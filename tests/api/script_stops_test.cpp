// Whatever Lua a script runs, the calls that end it return: the
// interpreter's stop, the planner's abort and the close of the machine end a
// macro, bx_plc_stop and bx_plc_unload end the PLC script, and the machine
// runs a short macro or line afterwards. Each call is timed (printed) and
// waited for on a thread: one that never returns fails the test. A macro
// that loops on bx.exec_line stops before its next line, and the PLC scans
// on while a macro sits in one long library call.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bxcore/bxcore.h"
#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "script_machine.h"
#include "support/eventually.h"
#include "support/fifo.h"
#include "support/process_gone.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace {

using bxtest::eventually;
using bxtest::Machine;
using bxtest::returns_soon;

const char* const kLoops = "function() while true do end end";

const std::string kMarkStarted =
    "bx.reg_set(bx.reg_create('test/Started'), bx.reg_get(bx.reg_create('test/Started')) + 1)";

// The short macro run after each call: counts in test/After.
const std::string kAfterMacro =
    "function m141()\n  local after = bx.reg_create('test/After')\n  bx.reg_set(after, bx.reg_get(after) + "
    "1)\nend\n";

struct Escape {
  const char* what;
  std::string code;  // runs after the script marked itself started
};

// Lua that no count hook reaches as Lua itself would run it.
const std::vector<Escape>& escapes() {
  static const std::vector<Escape> rows = {
      {"a finalizer that loops", std::string("setmetatable({}, {__gc = ") + kLoops + "})\ncollectgarbage()"},
      {"a finalizer put on files",
       std::string("getmetatable(io.stdout).__gc = ") + kLoops + "\nio.tmpfile()\ncollectgarbage()"},
      {"a message handler that loops", std::string("xpcall(function() error('x') end, ") + kLoops + ")"},
      {"a message handler that loops once the stop ends its call",
       std::string("xpcall(") + kLoops + ", " + kLoops + ")"},
      {"a message handler that fills memory once the stop ends its call",
       std::string("xpcall(") + kLoops +
           ", function(m) local t = {} while true do t[#t + 1] = m .. #t end end)"},
  };
  return rows;
}

struct MacroEnd {
  const char* name;
  // Ends the macro the machine's interpreter runs; returns once it has.
  std::function<void(Machine&)> end;
  bool closes;  // the interpreter is gone afterwards
};

TEST(ScriptStops, NoFinalizerOrMessageHandlerHoldsUpAStopAnAbortOrAClose) {
  const std::vector<MacroEnd> ends = {
      {"bxAPI_interp_stop", [](Machine& m) { bxAPI_interp_stop(m.interp()); }, false},
      {"bxAPI_tp_abort",
       [](Machine& m) {
         bxAPI_tp_abort(m.tp());
         bxAPI_interp_wait_idle(m.interp());
       },
       false},
      {"bxAPI_destroy", [](Machine& m) { m.close_interpreter(); }, true},
  };
  for (const Escape& escape : escapes()) {
    for (const MacroEnd& end : ends) {
      SCOPED_TRACE(std::string(end.name) + " while the macro runs " + escape.what);
      bxtest::TempDir dir;
      dir.write("macros/m140.lua",
                "function m140()\n" + kMarkStarted + "\n" + escape.code + "\nwhile true do end\nend\n");
      dir.write("macros/m141.lua", kAfterMacro);
      Machine machine(dir.path() / "macros");
      bxAPI_submit_line(machine.interp(), "M140");
      ASSERT_TRUE(machine.reg_reaches("test/Started", 1));
      ASSERT_TRUE(returns_soon(end.name, [&] { end.end(machine); }));
      if (end.closes) {
        machine.open_interpreter();
      } else {
        bxAPI_interp_start(machine.interp(), machine.tp());  // nothing when it still runs
      }
      machine.runs("M141");
      EXPECT_EQ(machine.reg("test/After"), 1.0) << "the machine runs a macro afterwards";
    }
  }
}

TEST(ScriptStops, NoFinalizerOrMessageHandlerHoldsUpThePlcsStopOrUnload) {
  struct Where {
    const char* name;
    std::function<std::string(const std::string& code)> script;
    bool in_scan;
  };
  const std::vector<Where> wheres = {
      {"the top level",
       [](const std::string& code) {
         return kMarkStarted + "\n" + code + "\nfunction PLC_Script_Scan() end\n";
       },
       false},
      {"PLC_Script_Init",
       [](const std::string& code) {
         return "function PLC_Script_Init()\n" + kMarkStarted + "\n" + code +
                "\nend\nfunction PLC_Script_Scan() end\n";
       },
       false},
      {"PLC_Script_Scan",
       [](const std::string& code) {
         return "function PLC_Script_Scan()\n" + kMarkStarted + "\n" + code + "\nwhile true do end\nend\n";
       },
       true},
  };
  struct PlcEnd {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<PlcEnd> ends = {{"bx_plc_stop", [] { bx_plc_stop(); }},
                                    {"bx_plc_unload", [] { bx_plc_unload(); }}};
  const std::string good = R"(
local scans = bx.reg_create("test/Scans")
function PLC_Script_Scan() bx.reg_set(scans, bx.reg_get(scans) + 1) end
)";
  for (const Escape& escape : escapes()) {
    for (const Where& where : wheres) {
      for (const PlcEnd& end : ends) {
        SCOPED_TRACE(std::string(end.name) + " while " + where.name + " runs " + escape.what);
        bxtest::TempDir dir;
        Machine machine(dir.path() / "macros");
        const std::string script = where.script(escape.code);
        BxInterp* interp = machine.interp();
        BxTP* tp = machine.tp();
        const bool in_init = where.name == std::string("PLC_Script_Init");
        if (in_init) {
          ASSERT_EQ(bx_plc_load_source(interp, tp, script.data(), script.size(), "cell.lua", 5), 1)
              << bx_plc_last_error();
        }
        auto host = std::async(std::launch::async, [&] {
          if (in_init || where.in_scan) {
            if (where.in_scan) {
              EXPECT_EQ(bx_plc_load_source(interp, tp, script.data(), script.size(), "cell.lua", 5), 1)
                  << bx_plc_last_error();
            }
            return bx_plc_start();
          }
          return bx_plc_load_source(interp, tp, script.data(), script.size(), "cell.lua", 5);
        });
        ASSERT_TRUE(machine.reg_reaches("test/Started", 1));
        if (where.in_scan) {
          // The late-scan rule, or the failures of the scan, disable it by itself.
          EXPECT_TRUE(eventually([] { return bx_plc_running() == 0; })) << bx_plc_last_error();
        }
        ASSERT_TRUE(returns_soon(end.name, end.end));
        ASSERT_TRUE(returns_soon("the host call that ran the script", [&] { (void)host.get(); }));
        EXPECT_EQ(bx_plc_running(), 0);
        ASSERT_NO_FATAL_FAILURE(machine.start_plc(good, 5));
        EXPECT_TRUE(machine.reg_reaches("test/Scans", 3)) << "the PLC scans afterwards";
        bx_plc_unload();
      }
    }
  }
}

// A late scan of a stuck script is counted while it runs, a message handler
// included, and the late-scan rule ends the scan thread.
TEST(ScriptStops, AScanStuckInAMessageHandlerIsCountedLateAndDisabled) {
  bxtest::TempDir dir;
  Machine machine(dir.path() / "macros");
  const std::string script =
      std::string("function PLC_Script_Scan() xpcall(") + kLoops + ", " + kLoops + ") end\n";
  ASSERT_EQ(bx_plc_load_source(machine.interp(), machine.tp(), script.data(), script.size(), "cell.lua", 5),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_overrun_count() >= 50; })) << bx_plc_overrun_count();
  EXPECT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  EXPECT_EQ(machine.reg("core/plc/Running"), 0.0);
  EXPECT_EQ(std::string(bx_plc_last_error()).rfind("disabled — 50 consecutive scans overran", 0), 0u)
      << bx_plc_last_error();
  EXPECT_TRUE(returns_soon("bx_plc_stop", [] { bx_plc_stop(); }));
}

// A macro that puts G-code lines one after the other into a planner whose
// queue is full: a stop ends it before its next line, and the machine stops
// with it (no line queued before the stop runs on).
TEST(ScriptStops, AStopEndsAMacroThatLoopsOnExecLine) {
  struct Case {
    const char* what;
    std::string call;  // the statement that runs one line
    bool held;         // the planner is in feed hold: its queue never drains
  };
  const Case cases[] = {
      {"the machine moving", "bx.exec_line('G91 G1 X2 F120')", false},
      {"the machine moving, each line under pcall", "pcall(bx.exec_line, 'G91 G1 X2 F120')", false},
      {"the machine in feed hold", "bx.exec_line('G91 G1 X2 F120')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    dir.write("macros/m142.lua", "function m142()\n  local lines = bx.reg_create('test/Lines')\n  " +
                                     kMarkStarted + "\n  local n = 0\n  while true do\n    " + c.call +
                                     "\n    n = n + 1\n    bx.reg_set(lines, n)\n  end\nend\n");
    BxTPConfig config = Machine::default_config();
    config.lookahead_segments = 40;  // the queue's depth too
    Machine machine(dir.path() / "macros", config);
    if (c.held) bxAPI_tp_set_feedhold(machine.tp(), true);
    bxAPI_submit_line(machine.interp(), "M142");
    ASSERT_TRUE(machine.reg_reaches("test/Started", 1));
    // Each line takes a second: once the planner's window of 40 segments and
    // its queue of 40 commands are full, the macro waits for room for a second
    // or more (for ever in feed hold).
    ASSERT_TRUE(eventually([&] {
      return machine.tp()->queued_commands() >= 40 && machine.reg("test/Lines") >= 80;
    })) << machine.tp()->queued_commands()
        << " commands queued, " << machine.reg("test/Lines") << " lines run";
    const double lines = machine.reg("test/Lines");
    const double x = machine.tp()->position().x;
    ASSERT_TRUE(returns_soon(
        "bxAPI_interp_stop", [&] { bxAPI_interp_stop(machine.interp()); },
        [&] { bxAPI_tp_set_feedhold(machine.tp(), false); }));
    EXPECT_LE(machine.reg("test/Lines"), lines + 1) << "lines ran after the stop";
    // The machine comes to rest along its path; nothing queued runs after it.
    EXPECT_TRUE(eventually([&] { return !machine.tp()->motion_pending(); }))
        << "motion queued before the stop is left to run";
    EXPECT_LE(machine.tp()->position().x - x, 2.0) << "the machine moved on after the stop";
    bxAPI_tp_set_feedhold(machine.tp(), false);
    bxAPI_interp_start(machine.interp(), machine.tp());
    const double before = machine.tp()->position().x;
    machine.runs("G91 G0 X1");
    EXPECT_TRUE(eventually([&] { return machine.tp()->position().x >= before + 1.0 - 1e-9; }))
        << "an MDI line moves the machine afterwards";
  }
}

// A macro waits in one library call that no hook can look into (here a read
// of a pipe the test holds open): the PLC, whose scan reads the interpreter,
// scans on, a host reads the interpreter, and bx_plc_stop returns at once.
TEST(ScriptStops, ThePlcScansOnWhileAMacroSitsInALongLibraryCall) {
  bxtest::TempDir dir;
  const auto fifo = dir.path() / "slow";
  ASSERT_TRUE(bxtest::make_fifo(fifo));
  dir.write("macros/m143.lua", "function m143()\n  " + kMarkStarted + "\n  got = io.open([[" + fifo.string() +
                                   "]]):read('a')\nend\n");
  Machine machine(dir.path() / "macros");
  const std::string plc = R"(
local scans = bx.reg_create("test/Scans")
function PLC_Script_Scan()
  bx.reg_set(scans, bx.reg_get(scans) + 1 + 0 * bx.axis_get_pos(0) + 0 * bx.units())
end
)";
  ASSERT_NO_FATAL_FAILURE(machine.start_plc(plc, 20));
  bxAPI_submit_line(machine.interp(), "M143");
  bxtest::FifoWriter writer;
  ASSERT_TRUE(writer.open_when_read(fifo, 60)) << "the macro reads the pipe";
  const auto let_the_macro_go = [&] { writer.close(); };

  const double scans = machine.reg("test/Scans");
  EXPECT_TRUE(machine.reg_reaches("test/Scans", scans + 10)) << "the PLC scans while the macro reads";
  EXPECT_TRUE(returns_soon(
      "bx_plc_stop", [] { bx_plc_stop(); }, let_the_macro_go));
  EXPECT_EQ(bx_plc_running(), 0);
  BxPose work;
  EXPECT_TRUE(returns_soon(
      "a host's read of the position", [&] { work = bxAPI_position_work(machine.interp()); },
      let_the_macro_go));

  writer.close();
  machine.ends_well("the macro");
}

// A macro runs G-code lines one after the other while the PLC reads the
// interpreter at every scan: both go on (the worker once waited for ever,
// holding the interpreter, for the scan it held out).
TEST(ScriptStops, ThePlcScansOnWhileAMacroRunsLines) {
  bxtest::TempDir dir;
  dir.write("macros/m144.lua",
            "function m144()\n  local scans = bx.reg_create('test/Scans')\n  local until_scan = "
            "bx.reg_get(scans) + "
            "20\n  while bx.reg_get(scans) < until_scan do bx.exec_line('G90') end\nend\n");
  Machine machine(dir.path() / "macros");
  const std::string plc = R"(
local scans = bx.reg_create("test/Scans")
function PLC_Script_Scan()
  for i = 1, 20 do bx.units() end
  bx.reg_set(scans, bx.reg_get(scans) + 1)
end
)";
  ASSERT_NO_FATAL_FAILURE(machine.start_plc(plc, 20));
  bxAPI_submit_line(machine.interp(), "M144");
  machine.ends_well("the macro");
  EXPECT_EQ(bx_plc_running(), 1) << bx_plc_last_error();
  EXPECT_TRUE(returns_soon("bx_plc_stop", [] { bx_plc_stop(); }));
}

}  // namespace

namespace {

// What a macro waits on outside the interpreter: a command (os.execute,
// io.popen), a FIFO nobody writes or nobody reads, standard input. The
// interpreter's stop ends the wait, and the command with its process group
// (a background job of it included); the worker has ended when the stop
// returns, and the machine runs a macro afterwards.
TEST(ScriptStops, AStopEndsTheCommandOrTheReadAMacroWaitsOn) {
  struct Case {
    const char* what;
    std::string code;  // %F: the FIFO, %P: the file the command writes its pid to
    bool command;      // a command is started (its pid is written)
  };
  const Case cases[] = {
      {"os.execute of a sleep", "os.execute([[echo $$ > '%P'; exec sleep 15]])", true},
      {"os.execute of a sleep beside a background one", "os.execute([[sleep 15 & echo $! > '%P'; wait]])",
       true},
      {"a read of io.popen's output", "io.popen([[echo $$ > '%P'; exec sleep 15]]):read('a')", true},
      {"the close of io.popen's command", "io.popen([[echo $$ > '%P'; exec sleep 15]]):close()", true},
      {"a write to io.popen's command that reads nothing",
       "local f = io.popen([[echo $$ > '%P'; exec sleep 15]], 'w')\n  local block = string.rep('x', 65536)\n "
       " "
       "while true do f:write(block) end",
       true},
      {"a read of a FIFO nobody opens for writing", "io.open([[%F]]):read('a')", false},
      {"an open of a FIFO nobody reads", "io.open([[%F]], 'w')", false},
      {"io.lines of a FIFO nobody writes", "for l in io.lines([[%F]]) do end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_TRUE(bxtest::make_fifo(fifo));
    const auto pid_file = dir.path() / "pid";
    std::string code = c.code;
    for (const auto& [mark, path] :
         {std::pair{std::string("%F"), fifo}, std::pair{std::string("%P"), pid_file}}) {
      for (size_t at = code.find(mark); at != std::string::npos; at = code.find(mark)) {
        code.replace(at, mark.size(), path.string());
      }
    }
    dir.write("macros/m145.lua", "function m145()\n  " + kMarkStarted + "\n  " + code + "\nend\n");
    dir.write("macros/m141.lua", kAfterMacro);
    Machine machine(dir.path() / "macros");
    bxAPI_submit_line(machine.interp(), "M145");
    ASSERT_TRUE(machine.reg_reaches("test/Started", 1));
    int pid = 0;
    if (c.command) {
      ASSERT_TRUE(eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> pid) && pid > 0;
      })) << "the command never started";
    }
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(returns_soon(
        "bxAPI_interp_stop", [&] { ended = bxAPI_interp_stop(machine.interp()); },
        [&] {
          if (pid > 0) ::kill(pid, SIGKILL);
          (void)bxtest::release_fifo_reader(fifo);
          bxtest::FifoReader reader;
          (void)reader.open(fifo);
        }));
    // Far below the command's 15 s, with room for sanitizers on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "the stop waited for the wait";
    // The stop may give up on a slow worker on a busy machine; the job ends
    // all the same once the wait has.
    EXPECT_TRUE(ended || eventually([&] { return !bxAPI_interp_busy(machine.interp()); }))
        << "the macro's job never ended";
    if (pid > 0) {
      EXPECT_TRUE(eventually([&] { return bxtest::process_gone(pid); })) << "the command was left running";
    }
    bxAPI_interp_start(machine.interp(), machine.tp());
    machine.runs("M141");
    EXPECT_EQ(machine.reg("test/After"), 1.0) << "the machine runs a macro afterwards";
  }
}

// The commands and files of a macro answer as the Lua library's own do.
TEST(ScriptStops, AMacrosCommandsAndFilesAnswerAsLuasOwn) {
  bxtest::TempDir dir;
  const auto text = dir.path() / "text";
  dir.write("text", "one\ntwo\nthree\n");
  const std::string checks = R"(
local function same(got, want, what)
  if got ~= want then error(what .. ': ' .. tostring(got) .. ' where ' .. tostring(want) .. ' was due', 0) end
end
local ok, how, code = os.execute('exit 3')
same(ok, nil, 'os.execute exit 3') same(how, 'exit', 'its kind') same(code, 3, 'its code')
ok, how, code = os.execute('true')
same(ok, true, 'os.execute true') same(code, 0, 'its code')
same(os.execute(), true, 'os.execute() (a shell)')
ok, how, code = os.execute('kill -9 $$')
same(ok, nil, 'a killed command') same(how, 'signal', 'its kind') same(code, 9, 'its signal')
local f = io.popen('echo hi; echo there')
same(f:read('l'), 'hi', 'io.popen read') same(f:read('a'), 'there\n', 'the rest')
ok, how, code = f:close()
same(ok, true, 'io.popen close') same(how, 'exit', 'its kind') same(code, 0, 'its code')
ok, how, code = io.popen('exit 4'):close()
same(ok, nil, 'a failed command') same(code, 4, 'its code')
local w = io.popen("cat > '$TEXT.copy'", 'w')
w:write('copied\n')
same(w:close(), true, 'io.popen write')
same(io.open('$TEXT.copy'):read('a'), 'copied\n', 'what it wrote')
same(select(2, pcall(io.popen, 'true', 'rw')):find('invalid mode', 1, true) ~= nil, true, 'a bad mode')
local n = 0
for line in io.lines('$TEXT') do n = n + 1 end
same(n, 3, 'io.lines')
local iter, _, _, file = io.lines('$TEXT')
while iter() do end
same(io.type(file), 'closed file', 'io.lines closes at the end')
local g, err, errno = io.open('$TEXT.missing')
same(g, nil, 'a missing file') same(err, '$TEXT.missing: No such file or directory', 'its message') same(errno, 2, 'its number')
same(select(2, pcall(io.open, '$TEXT', 'rw')):find('invalid mode', 1, true) ~= nil, true, 'a bad open mode')
local h = io.open('$TEXT', 'r')
same(h:seek('end'), 14, 'a regular file seeks')
h:close()
io.input('$TEXT') same(io.read('l'), 'one', 'io.input by name') io.input():close()
io.output('$TEXT.out') io.write('x') io.output():close()
same(io.open('$TEXT.out'):read('a'), 'x', 'io.output by name')
local a = io.open('$TEXT.out', 'a') a:write('y') a:close()
same(io.open('$TEXT.out'):read('a'), 'xy', 'append')
same(io.type(io.open('/dev/null')), 'file', 'a device opens')
same(io.open('/dev/null'):read('a'), '', 'and reads to its end')
)";
  std::string code = checks;
  for (size_t at = code.find("$TEXT"); at != std::string::npos; at = code.find("$TEXT")) {
    code.replace(at, 5, text.string());
  }
  dir.write("macros/m146.lua", "function m146()\n" + code + "\nend\n");
  Machine machine(dir.path() / "macros");
  machine.runs("M146");
}

}  // namespace

namespace {

// Bytes waiting in a pipe for its reader.
int unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A macro prints on a standard output nobody reads (a pipe that filled): the
// close of its interpreter stops the print and returns, the pipe still full.
TEST(ScriptStops, ACloseReturnsWhileAMacroPrintsToAPipeNobodyReads) {
  bxtest::TempDir dir;
  dir.write("macros/m148.lua",
            "function m148()\n  local line = string.rep('x', 4000)\n  while true do print(line) end\nend\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  // Nothing may print here until standard output is back: a failure's text
  // would wait in the full pipe too.
  std::fflush(stdout);
  ::dup2(ends[1], 1);
  bool full = false;
  bool returned = false;
  int unread = 0;
  int released = -1;
  double ms = 0.0;
  {
    Machine machine(dir.path() / "macros");
    bxAPI_submit_line(machine.interp(), "M148");
    full = eventually([&] { return unread_bytes(ends[0]) >= 60000; });
    const auto start = std::chrono::steady_clock::now();
    returned = bxtest::returns_within(
        20, [&] { machine.close_interpreter(); },
        [&] {
          char buffer[65536];
          while (::read(ends[0], buffer, sizeof buffer) > 0 && unread_bytes(ends[0]) > 0) {
          }
        });
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    unread = unread_bytes(ends[0]);
    released = BxInterp::released_workers();
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(full) << "the macro never filled the pipe";
  EXPECT_TRUE(returned) << "the close waited for the macro's print until the pipe was read";
  EXPECT_GE(unread, 60000) << "the pipe was read meanwhile";
  EXPECT_EQ(released, 0) << "the stop did not end the print: its worker was left to end on its own";
  std::printf("bxAPI_destroy returned after %.1f ms\n", ms);
}

// A macro waits in the host's message box, a call no stop ends: the close of
// its interpreter and of its planner return all the same; once the operator
// answers, the worker ends and frees both.
TEST(ScriptStops, ACloseLeavesAMacroInACallNothingEndsToEndOnItsOwn) {
  bxtest::TempDir dir;
  dir.write("macros/m149.lua",
            "function m149()\n  " + kMarkStarted + "\n  bx.msgbox('hold on')\n  while true do end\nend\n");
  std::promise<bool> answer;
  std::shared_future<bool> answered = answer.get_future().share();
  std::once_flag once;
  const auto let_go = [&] { std::call_once(once, [&] { answer.set_value(true); }); };
  bxAPI_set_msgbox_handler([answered](const std::string&) { return answered.get(); });
  {
    Machine machine(dir.path() / "macros");
    bxAPI_submit_line(machine.interp(), "M149");
    ASSERT_TRUE(machine.reg_reaches("test/Started", 1));
    EXPECT_TRUE(returns_soon(
        "bxAPI_destroy", [&] { machine.close_interpreter(); }, let_go));
    EXPECT_EQ(BxInterp::released_workers(), 1) << "the worker was waited for";
  }  // the planner's destroy returns too
  let_go();
  EXPECT_TRUE(eventually([] { return BxInterp::released_workers() == 0; })) << "the worker never ended";
  bxAPI_set_msgbox_handler(nullptr);
}

}  // namespace
