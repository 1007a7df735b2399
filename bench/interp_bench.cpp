// Interpreter throughput on three programs, each run whole through a sink
// that only counts and through the tool-path preview (bx_run_preview_counts),
// best of three runs:
//   feed moves  200,000 lines "G1 X.. Y.. F.." (three decimals, four feeds)
//   while loop  a 200,000-pass WHILE loop on named parameters, SIN and COS
//   sub calls   an O-word subroutine with three arguments, called 100,000 times
//   file calls  a subprogram file called with M98 20,000 times (read and
//               parsed once per run while it does not change)
//   contour     a CAM post's finishing pass: a 60 x 40 mm ellipse pocket
//               written as 20,000 or 100,000 short G1 lines between arc
//               leads, once under G41.1 (tool radius 3) and once without
//               compensation; the two rates side by side tell what
//               compensation costs a move, whatever the section's length
// and the allocations per executed pass once a program is warm: the same
// program run with two pass counts, the difference of the allocations over
// the difference of the passes (operator new is counted here).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "bxcore/preview.h"
#include "interp/interp.h"
#include "support/alloc_counter.h"

namespace {

class CountingSink : public BxSink {
 public:
  void straight_move(const BxPose&, double, bool) override { ++moves; }
  void arc_move(const BxPose&, const double*, bool, int, double) override { ++moves; }
  void set_line_number(int) override { ++calls; }
  void set_work_offset(const BxPose&) override { ++calls; }
  void set_feed_mode(int, double) override { ++calls; }
  void set_path_mode(bool, double) override { ++calls; }
  void offsets_changed(const BxPose&, const BxPose&) override { ++calls; }
  long moves = 0;
  long calls = 0;
};

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

std::string feed_move_file() {
  const std::string path = temp_path("bx_bench_feed_moves.ngc");
  std::ofstream out(path);
  std::mt19937 random(38);
  std::uniform_real_distribution<double> coordinate(-200.0, 200.0);
  const int feeds[] = {500, 1000, 1500, 2000};
  char line[96];
  for (int i = 0; i < 200000; ++i) {
    std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F%d\n", coordinate(random), coordinate(random),
                  feeds[random() % 4]);
    out << line;
  }
  return path;
}

std::string while_loop_file(int passes) {
  const std::string path = temp_path("bx_bench_while_loop_" + std::to_string(passes) + ".ngc");
  std::ofstream out(path);
  out << "F1000\n"
      << "#<_cnt> = 0\n"
      << "o100 while [#<_cnt> LT " << passes << "]\n"
      << "#<_ang> = [#<_cnt> * 0.9]\n"
      << "G1 X[50 * COS[#<_ang>] + #<_cnt> * 0.001] Y[50 * SIN[#<_ang>]] Z[SIN[#<_ang> * 3]]\n"
      << "#<_cnt> = [#<_cnt> + 1]\n"
      << "o100 endwhile\n"
      << "M2\n";
  return path;
}

std::string sub_call_file(int calls) {
  const std::string path = temp_path("bx_bench_sub_calls_" + std::to_string(calls) + ".ngc");
  std::ofstream out(path);
  out << "F1000\n"
      << "o200 sub\n"
      << "G1 X[#1] Y[#2] Z[#3]\n"
      << "o200 endsub\n"
      << "#<_i> = 0\n"
      << "o100 while [#<_i> LT " << calls << "]\n"
      << "o200 call [#<_i> * 0.01] [#<_i> * 0.02] [-1]\n"
      << "#<_i> = [#<_i> + 1]\n"
      << "o100 endwhile\n"
      << "M2\n";
  return path;
}

std::string file_call_file(int calls) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bx_bench_file_calls";
  std::filesystem::create_directories(folder);
  const std::filesystem::path sub = folder / "o300.ngc";
  {
    std::ofstream out(sub);
    out << "G1 X[#<_i> * 0.01] Y[#<_i> * 0.02] Z-1\n";
  }
  // Dated back, as a subprogram file written long before the run is.
  std::filesystem::last_write_time(sub, std::filesystem::last_write_time(sub) - std::chrono::hours(1));
  const std::string path = (folder / ("main_" + std::to_string(calls) + ".ngc")).string();
  std::ofstream out(path);
  out << "F1000\n"
      << "#<_i> = 0\n"
      << "o100 while [#<_i> LT " << calls << "]\n"
      << "M98 P300\n"
      << "#<_i> = [#<_i> + 1]\n"
      << "o100 endwhile\n"
      << "M2\n";
  return path;
}

// The ellipse pocket run counter-clockwise from (30, 0), entered and left by
// arcs tangent to it there; compensated or not, the same lines.
std::string contour_file(int lines, bool compensated) {
  const std::string path =
      temp_path("bx_bench_contour_" + std::to_string(lines) + (compensated ? "_g41" : "_plain") + ".ngc");
  std::ofstream out(path);
  out << "G21 G17 G90 G94\nG0 X25 Y-5 Z5\nG1 Z-1 F500\n"
      << (compensated ? "G41.1 D3 " : "") << "G3 X30 Y0 I0 J5 F3000\n";
  char line[96];
  for (int i = 1; i <= lines; ++i) {
    const double a = 2.0 * 3.14159265358979323846 * i / lines;
    std::snprintf(line, sizeof line, "G1 X%.6f Y%.6f\n", i == lines ? 30.0 : 30.0 * std::cos(a),
                  i == lines ? 0.0 : 20.0 * std::sin(a));
    out << line;
  }
  out << "G3 X25 Y5 I-5 J0\n" << (compensated ? "G40 " : "") << "G1 X20 Y5\nG0 Z5\nM2\n";
  return path;
}

// One run of the program: through the counting sink, or the preview.
bool run_counting(const std::string& path) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  return interp.run_file(path).ok();
}

// A machine's interpreter reads program after program: one kept for every
// run of a contour.
bool run_counting_kept(const std::string& path) {
  static CountingSink sink;
  static BxInterp interp(BxInterpConfig(), &sink);
  interp.reset();
  return interp.run_file(path).ok();
}

void count_point(const BxPose*, int, int, void* user) { ++*static_cast<long*>(user); }

bool run_preview(const std::string& path) {
  long points = 0;
  int skipped = 0, first = 0;
  const int code =
      bx_run_preview_counts("", path.c_str(), count_point, &points, 0, nullptr, nullptr, &skipped, &first);
  return code == 0 && skipped == 0;
}

using Runner = bool (*)(const std::string&);

// Runs the program three times; reports the best rate of items per second
// of processor time (the run is single-threaded; wall time on a shared
// machine would measure the other load as well).
void best_of_three(benchmark::State& state, Runner run, const std::string& path, double items,
                   const char* counter) {
  double best = 0.0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const std::clock_t t0 = std::clock();
      if (!run(path)) {
        state.SkipWithError("the program did not run");
        return;
      }
      const double s = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
      best = std::max(best, items / s);
    }
  }
  state.counters[counter] = best;
}

// Allocations per pass of a warm program: two pass counts, the difference.
void allocations_per_pass(benchmark::State& state, Runner run, std::string (*program)(int), int passes) {
  const std::string small = program(passes / 2), large = program(passes);
  double per_pass = 0.0;
  for (auto _ : state) {
    const long long a0 = bxtest::processAllocations();
    if (!run(small)) state.SkipWithError("the program did not run");
    const long long a1 = bxtest::processAllocations();
    if (!run(large)) state.SkipWithError("the program did not run");
    const long long a2 = bxtest::processAllocations();
    per_pass = static_cast<double>((a2 - a1) - (a1 - a0)) / (passes - passes / 2);
  }
  state.counters["allocations_per_pass"] = per_pass;
}

void BM_FeedMoves_CountingSink(benchmark::State& state) {
  best_of_three(state, run_counting, feed_move_file(), 200000, "blocks_per_s");
}
void BM_FeedMoves_Preview(benchmark::State& state) {
  best_of_three(state, run_preview, feed_move_file(), 200000, "blocks_per_s");
}
void BM_WhileLoop_CountingSink(benchmark::State& state) {
  best_of_three(state, run_counting, while_loop_file(200000), 200000, "passes_per_s");
}
void BM_WhileLoop_Preview(benchmark::State& state) {
  best_of_three(state, run_preview, while_loop_file(200000), 200000, "passes_per_s");
}
void BM_SubCalls_CountingSink(benchmark::State& state) {
  best_of_three(state, run_counting, sub_call_file(100000), 100000, "calls_per_s");
}
void BM_SubCalls_Preview(benchmark::State& state) {
  best_of_three(state, run_preview, sub_call_file(100000), 100000, "calls_per_s");
}
void BM_FileCalls_CountingSink(benchmark::State& state) {
  best_of_three(state, run_counting, file_call_file(20000), 20000, "calls_per_s");
}
void BM_FileCalls_Preview(benchmark::State& state) {
  best_of_three(state, run_preview, file_call_file(20000), 20000, "calls_per_s");
}
void BM_Contour20k_Plain(benchmark::State& state) {
  best_of_three(state, run_counting_kept, contour_file(20000, false), 20000, "blocks_per_s");
}
void BM_Contour20k_Compensated(benchmark::State& state) {
  best_of_three(state, run_counting_kept, contour_file(20000, true), 20000, "blocks_per_s");
}
void BM_Contour100k_Plain(benchmark::State& state) {
  best_of_three(state, run_counting_kept, contour_file(100000, false), 100000, "blocks_per_s");
}
void BM_Contour100k_Compensated(benchmark::State& state) {
  best_of_three(state, run_counting_kept, contour_file(100000, true), 100000, "blocks_per_s");
}
void BM_WhileLoop_Allocations_CountingSink(benchmark::State& state) {
  allocations_per_pass(state, run_counting, while_loop_file, 200000);
}
void BM_WhileLoop_Allocations_Preview(benchmark::State& state) {
  allocations_per_pass(state, run_preview, while_loop_file, 200000);
}
void BM_SubCalls_Allocations_CountingSink(benchmark::State& state) {
  allocations_per_pass(state, run_counting, sub_call_file, 100000);
}

BENCHMARK(BM_FeedMoves_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedMoves_Preview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhileLoop_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhileLoop_Preview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubCalls_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubCalls_Preview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCalls_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCalls_Preview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contour20k_Plain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contour20k_Compensated)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contour100k_Plain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contour100k_Compensated)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhileLoop_Allocations_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhileLoop_Allocations_Preview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubCalls_Allocations_CountingSink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
