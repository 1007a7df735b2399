// Interpreter throughput: blocks per second of a long file of feed moves into
// a sink that only counts, and iterations per second of a WHILE loop whose
// body evaluates SIN and COS. Where a handler the program needs is not built
// yet, the run is reported as skipped and the matching "parse_execute" or
// "expressions" benchmark measures as far as the interpreter goes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "interp/interp.h"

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

constexpr int kLines = 200000;
constexpr int kLoops = 200000;

std::string temp_path(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

const std::string& feed_move_file() {
  static const std::string path = [] {
    const std::string p = temp_path("bx_bench_feed_moves.ngc");
    std::ofstream out(p);
    char line[96];
    for (int i = 0; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F%d\n", (i % 1000) * 0.125, (i % 777) * 0.25,
                    1000 + i % 500);
      out << line;
    }
    return p;
  }();
  return path;
}

// Same shape as the feed moves (four words, three decimals) but with words
// no handler refuses, so the executor runs every step of a block.
const std::string& plain_word_file() {
  static const std::string path = [] {
    const std::string p = temp_path("bx_bench_plain_words.ngc");
    std::ofstream out(p);
    char line[96];
    for (int i = 0; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "P1 Q%.3f R%.3f F%d\n", (i % 1000) * 0.125, (i % 777) * 0.25,
                    1000 + i % 500);
      out << line;
    }
    return p;
  }();
  return path;
}

const std::string& while_loop_file() {
  static const std::string path = [] {
    const std::string p = temp_path("bx_bench_while_loop.ngc");
    std::ofstream out(p);
    out << "#1=0\n"
        << "o100 while [#1 LT " << kLoops << "]\n"
        << "#2=[SIN[#1]*10]\n"
        << "#3=[COS[#1]*10]\n"
        << "#1=[#1+1]\n"
        << "o100 endwhile\n";
    return p;
  }();
  return path;
}

void BM_FeedMoveFile(benchmark::State& state) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  for (auto _ : state) {
    auto r = interp.run_file(feed_move_file());
    if (!r.ok()) {
      state.SkipWithError(("feed moves not executable: " + r.error().message).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedMoveFile)->Unit(benchmark::kMillisecond);

// Reads the file and parses and executes every line as the runner does,
// going on past a refused handler.
void BM_FeedMoveParseExecute(benchmark::State& state) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  BxBlock block;
  long refused = 0;
  for (auto _ : state) {
    BxProgram program;
    if (!BxInterp::load_program(feed_move_file(), program).ok()) {
      state.SkipWithError("cannot read the program");
      return;
    }
    interp.line_counter = 0;
    for (std::string_view line : program.lines) {
      ++interp.line_counter;
      if (interp.parse_block_into(line, block)) continue;
      if (interp.execute_block(block)) ++refused;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLines, benchmark::Counter::kIsRate);
  state.counters["refused"] = double(refused) / double(state.iterations());
}
BENCHMARK(BM_FeedMoveParseExecute)->Unit(benchmark::kMillisecond);

// The whole run_file path (reading, parsing, executing, sink calls) on
// blocks the executor takes without any missing handler.
void BM_PlainWordFile(benchmark::State& state) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  for (auto _ : state) {
    auto r = interp.run_file(plain_word_file());
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainWordFile)->Unit(benchmark::kMillisecond);

// Parsing alone, for the split between parser and executor.
void BM_FeedMoveParse(benchmark::State& state) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  BxBlock block;
  BxProgram program;
  if (!BxInterp::load_program(feed_move_file(), program).ok()) {
    state.SkipWithError("cannot read the program");
    return;
  }
  for (auto _ : state) {
    for (std::string_view line : program.lines) {
      if (interp.parse_block_into(line, block)) state.SkipWithError("parse error");
    }
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedMoveParse)->Unit(benchmark::kMillisecond);

void BM_WhileLoop(benchmark::State& state) {
  CountingSink sink;
  BxInterpConfig config;
  config.max_iterations = 100000000;
  BxInterp interp(config, &sink);
  for (auto _ : state) {
    auto r = interp.run_file(while_loop_file());
    if (!r.ok()) {
      state.SkipWithError(("WHILE loop not executable: " + r.error().message).c_str());
      return;
    }
  }
  state.counters["iterations_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLoops, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhileLoop)->Unit(benchmark::kMillisecond);

// The loop's lines (condition, SIN and COS body, increment, loop end) parsed
// and evaluated kLoops times, without the jumps.
void BM_WhileLoopExpressions(benchmark::State& state) {
  CountingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  BxBlock block;
  const std::string cond = "o100 while [#1 LT " + std::to_string(kLoops) + "]";
  const std::string_view body[] = {cond, "#2=[SIN[#1]*10]", "#3=[COS[#1]*10]", "#1=[#1+1]", "o100 endwhile"};
  for (auto _ : state) {
    interp.state().params[1] = 0;
    for (int i = 0; i < kLoops; ++i) {
      for (std::string_view line : body) {
        if (auto err = interp.parse_block_into(line, block)) {
          state.SkipWithError(err->message.c_str());
          return;
        }
      }
    }
    benchmark::DoNotOptimize(interp.state().params[2]);
  }
  state.counters["iterations_per_s"] =
      benchmark::Counter(double(state.iterations()) * kLoops, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhileLoopExpressions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
