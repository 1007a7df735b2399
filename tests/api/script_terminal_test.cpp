// A macro's commands on the host's terminal. A host started from a shell runs
// on a terminal; a command a macro starts that sets the terminal (stty) or
// reads it must come back as it does in a shell script, never be held as a
// background job of that terminal. The test runs this program again in a
// session of its own on a pseudo-terminal (its controlling terminal), where
// the child test runs the macro and checks what it got.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script_machine.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kChildFolder = "BX_TERMINAL_CHILD";

// What each command gave, one line per call, as the macro writes it.
const char* const kTerminalMacro = R"(function m150()
  local out = assert(io.open(OUT, 'w'))
  local function note(what, ...)
    local parts = {what}
    for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    out:write(table.concat(parts, ' '), '\n')
  end
  note('stty', os.execute('stty -echo; stty echo; exit 3'))
  local ok, how, code = os.execute('read x </dev/tty')
  note('read /dev/tty', ok, how, code ~= nil and code ~= 0)
  local r = io.popen('stty -echo; stty echo; echo done')
  note('popen r', r:read('a'), r:close())
  local w = io.popen('stty -echo <&2; stty echo <&2; cat >/dev/null', 'w')
  note('popen w', w:write('x') == w, w:close())
  out:close()
end
)";

// Each call returns, as in a shell script on the terminal: stty sets the
// terminal, and /dev/tty is refused to a command without one.
const char* const kTerminalAnswers =
    "stty nil exit 3\n"
    "read /dev/tty nil exit true\n"
    "popen r done\n true exit 0\n"
    "popen w true true exit 0\n";

// The child: runs the macro on its controlling terminal (a session of its own
// whose foreground process group it leads, as a host started from a shell).
TEST(ScriptTerminal, ChildRunsTheMacroOnItsTerminal) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "run by ScriptTerminal.ACommandThatTouchesTheTerminalReturns";
  const std::string macros = std::string(folder) + "/macros";
  const std::string out = std::string(folder) + "/out";
  {
    std::ofstream m(macros + "/m150.lua");
    m << "OUT = [[" << out << "]]\n" << kTerminalMacro;
  }
  {
    bxtest::Machine machine(macros);
    machine.runs("M150");
  }
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), kTerminalAnswers);
}

TEST(ScriptTerminal, ACommandThatTouchesTheTerminalReturns) {
  bxtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "macros");
  const int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char slave[128];
  ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);

  // The slave opened after setsid becomes the child's controlling terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string filter = "--gtest_filter=ScriptTerminal.ChildRunsTheMacroOnItsTerminal";
  std::string plain = "--gtest_color=no";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), plain.data(), nullptr};
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kChildFolder) + "=" + dir.path().string());
  std::vector<char*> env;
  for (std::string& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, self.c_str(), &actions, &attributes, argv, env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);

  // What the child prints, read as it comes (a terminal nobody reads fills).
  std::string output;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) output.append(buffer, static_cast<size_t>(n));
    }
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended) << "the macro's commands never returned: held as background jobs of the terminal\n"
                     << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
