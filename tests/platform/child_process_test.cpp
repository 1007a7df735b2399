// A helper program spoken to line by line through its standard streams.

#include "platform/child_process.h"

#include <gtest/gtest.h>

namespace {

using bx::platform::ChildProcess;

TEST(ChildProcess, LinesGoThereAndBackAndTheExitStatusIsKept) {
  ChildProcess cat;
  ASSERT_TRUE(cat.start("/bin/cat", {})) << cat.error();
  ASSERT_TRUE(cat.write_line("port 4242"));
  std::string line;
  ASSERT_TRUE(cat.read_line(line, 5000));
  EXPECT_EQ(line, "port 4242");
  EXPECT_FALSE(cat.read_line(line, 50));  // nothing more yet
  // cat ends only when its input reaches end of file, so a status of 0 within 5000 ms needs finish
  // to close the child's input.
  EXPECT_EQ(cat.finish(5000), 0);
  EXPECT_FALSE(cat.running());

  ChildProcess failing;
  ASSERT_TRUE(failing.start("/bin/sh", {"-c", "echo one; exit 3"}));
  ASSERT_TRUE(failing.read_line(line, 5000));
  EXPECT_EQ(line, "one");
  // Unlike the 50 ms wait on cat, this false comes from the shell having exited after its single
  // line.
  EXPECT_FALSE(failing.read_line(line, 5000));  // the output closed
  EXPECT_EQ(failing.finish(5000), 3);
}

TEST(ChildProcess, AMissingProgramIsNamed) {
  ChildProcess none;
  EXPECT_FALSE(none.start("/nonexistent/bxsimcard", {}));
  EXPECT_NE(none.error().find("/nonexistent/bxsimcard"), std::string::npos) << none.error();
}

TEST(ChildProcess, AChildThatDoesNotEndIsKilled) {
  ChildProcess sleeper;
  ASSERT_TRUE(sleeper.start("/bin/sleep", {"30"}));
  // sleep never reads its input, so closing that cannot end it; after 100 ms of its 30 s, -1
  // stands in for an exit status.
  EXPECT_EQ(sleeper.finish(100), -1);
}

TEST(ChildProcess, StopAsksAChildThatIgnoresItsInputToEnd) {
  ChildProcess child;
  // The trap is set before "ready" is printed, so reading that line proves stop cannot come too
  // early. The shell runs a trap only between commands, hence the short sleeps.
  ASSERT_TRUE(child.start("/bin/sh", {"-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"}));
  std::string line;
  ASSERT_TRUE(child.read_line(line, 5000));
  ASSERT_EQ(line, "ready");
  EXPECT_EQ(child.stop(10000), 7);
  EXPECT_FALSE(child.running());
}

}  // namespace
