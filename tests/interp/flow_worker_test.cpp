// Subprogram files and subroutines run on the worker while a host thread
// reads and changes the interpreter between lines.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "interp/interp.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

// Each run of o5.ngc calls its subroutine once, which sets output 5 through #1, and then executes
// M65, so it makes two output calls.
TEST(FlowWorker, SubprogramFilesAndCallsBesideAHostThread) {
  bxtest::RecordingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  bxtest::TempDir dir;
  dir.write("o5.ngc", "o1 sub\nM64 P[#1]\no1 endsub\no1 call [5]\nN2 M65 P5\nM99\n");
  const std::string path =
      dir.write("main.ngc", "#2=0\nWHILE [#2 LT 20] DO 1\nM98 P5 L3\n#2=[#2+1]\nEND 1\nM64 P9\n").string();
  ASSERT_TRUE(interp.start(nullptr));
  interp.submit_file(path);

  std::atomic<bool> done{false};
  size_t seen = 0;
  std::thread host([&] {
    while (!done.load()) {
      // The worker changes these containers while the program runs, so the host reads them under
      // the state lock. It writes #3, which the program does not use, so the loop count in #2 is
      // undisturbed.
      seen += interp.with_state_locked([&] {
        interp.state().params[3] += 1;
        return interp.flow.n_labels.size() + interp.frames.call_frames.size() + interp.program_folder.size() +
               static_cast<size_t>(interp.frames.file_depth);
      });
      std::this_thread::yield();
    }
  });
  interp.wait_idle();
  // The host is stopped and joined before the checks below, which read the interpreter without the
  // lock.
  done.store(true);
  host.join();
  EXPECT_FALSE(interp.has_error()) << interp.last_error().message;
  // Twenty loops, three repeats by L3 and two outputs per run make 120, plus the final M64 P9.
  EXPECT_EQ(sink.count("set_output"), 20u * 3u * 2u + 1u);
  // Entering a subprogram file does not count as a new program start.
  EXPECT_EQ(sink.count("program_start"), 1u);
  EXPECT_EQ(interp.frames.file_depth, 0);
  interp.stop();
}

}  // namespace
