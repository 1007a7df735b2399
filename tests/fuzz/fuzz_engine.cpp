// Runs a fuzz target without libFuzzer (the g++ build): replays the files of
// a corpus, or feeds seeded random mutations of them, and holds every input
// to the limits all targets keep: no crash or sanitizer report, at most 1 s
// per input, at most 512 MiB resident. The input that breaks a limit is
// written to the artifacts folder so that it can be replayed.
//
//   fuzz_NAME replay [--input-seconds N] [--artifacts DIR] PATH...
//   fuzz_NAME mutate [--seconds N] [--runs N] [--seed N] [--max-len N] [--input-seconds N]
//                    [--artifacts DIR] PATH...
//
// A PATH is a file or a folder whose files are taken in name order. Built
// with BX_FUZZ_TARGET_TABLE, the program holds many targets and takes the
// target's name first: fuzz_corpus NAME replay|mutate ...

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef BX_FUZZ_TARGET_TABLE
#include "fuzz_target_table.h"
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#endif
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

#ifdef BX_FUZZ_TARGET_TABLE
int (*g_target)(const uint8_t*, size_t) = nullptr;
#else
int (*g_target)(const uint8_t*, size_t) = LLVMFuzzerTestOneInput;
#endif

// The limit of a fuzzing run; the test run's replay allows more (--input-seconds),
// because a busy machine under the sanitizers stretches wall time many fold.
double g_secondsPerInput = 1.0;
constexpr long kResidentLimitKiB = 512L * 1024;

// The input being run, for the crash handlers.
const uint8_t* g_data = nullptr;
size_t g_size = 0;
char g_crashPath[4096] = "crash-input";
char g_currentName[4096] = "";

// Async-signal-safe: writes the running input to the crash file.
void saveRunningInput() {
  static volatile sig_atomic_t saved = 0;
  if (saved != 0 || g_data == nullptr) return;
  saved = 1;
  const int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < g_size) {
      const ssize_t n = ::write(fd, g_data + done, g_size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  const char* msg = "fuzz: the failing input was written to ";
  [[maybe_unused]] auto r = ::write(2, msg, std::strlen(msg));
  r = ::write(2, g_crashPath, std::strlen(g_crashPath));
  if (g_currentName[0] != '\0') {
    r = ::write(2, " (from ", 7);
    r = ::write(2, g_currentName, std::strlen(g_currentName));
    r = ::write(2, ")", 1);
  }
  r = ::write(2, "\n", 1);
}

void onFatalSignal(int sig) {
  saveRunningInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installCrashHandlers() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(saveRunningInput);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void writeArtifact(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Runs one input and checks the time and memory limits; false when one broke.
bool runOne(const std::string& input, const std::string& name, const std::string& artifacts) {
  std::snprintf(g_currentName, sizeof g_currentName, "%s", name.c_str());
  g_data = reinterpret_cast<const uint8_t*>(input.data());
  g_size = input.size();
  const auto start = std::chrono::steady_clock::now();
  g_target(g_data, g_size);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_data = nullptr;
  const long rss = peakResidentKiB();
  if (seconds <= g_secondsPerInput && rss <= kResidentLimitKiB) return true;
  const std::string path = artifacts + (seconds > g_secondsPerInput ? "/slow-input" : "/oom-input");
  writeArtifact(path, input);
  std::fprintf(stderr,
               "fuzz: %s broke a limit: %.3f s (limit %.0f s), peak resident %ld MiB (limit %ld MiB); "
               "input written to %s\n",
               name.c_str(), seconds, g_secondsPerInput, rss / 1024, kResidentLimitKiB / 1024, path.c_str());
  return false;
}

std::vector<std::filesystem::path> inputFiles(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (const std::string& p : paths) {
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> inDir;
      for (const auto& entry : std::filesystem::directory_iterator(p)) {
        if (entry.is_regular_file()) inDir.push_back(entry.path());
      }
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else {
      files.emplace_back(p);
    }
  }
  return files;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  std::string mutate(const std::string& seed, const std::vector<std::string>& others) {
    std::string x = seed;
    const int rounds = 1 + static_cast<int>(below(5));
    for (int r = 0; r < rounds; ++r) step(x, others);
    if (x.size() > maxLen_) x.resize(maxLen_);
    return x;
  }

 private:
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void step(std::string& x, const std::vector<std::string>& others) {
    static const uint8_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, '0', '9', '-', '.', '"', '{', '[', '='};
    switch (below(10)) {
      case 0:  // flip a bit
        if (!x.empty()) x[below(x.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!x.empty()) x[below(x.size())] = static_cast<char>(below(256));
        break;
      case 2:  // an interesting byte
        if (!x.empty()) x[below(x.size())] = static_cast<char>(kInteresting[below(sizeof kInteresting)]);
        break;
      case 3: {  // insert random bytes
        const size_t n = 1 + below(8);
        std::string ins;
        for (size_t i = 0; i < n; ++i) ins.push_back(static_cast<char>(below(256)));
        x.insert(below(x.size() + 1), ins);
        break;
      }
      case 4:  // erase a range
        if (!x.empty()) {
          const size_t at = below(x.size());
          x.erase(at, 1 + below(std::min<size_t>(x.size() - at, 16)));
        }
        break;
      case 5:  // repeat a range
        if (!x.empty()) {
          const size_t at = below(x.size());
          const std::string part = x.substr(at, 1 + below(16));
          x.insert(below(x.size() + 1), part);
        }
        break;
      case 6: {  // splice a piece of another input
        const std::string& o = others[below(others.size())];
        if (!o.empty()) {
          const size_t at = below(o.size());
          x.insert(below(x.size() + 1), o.substr(at, 1 + below(64)));
        }
        break;
      }
      case 7: {  // an interesting little-endian word
        static const uint64_t kWords[] = {0,          1,          0xFF,       0xFFFF,     0x7FFFFFFF,
                                          0x80000000, 0xFFFFFFFF, 0x10000000, 0x10000001, ~0ull};
        if (x.size() >= 8) {
          const size_t at = below(x.size() - 7);
          const uint64_t w = kWords[below(std::size(kWords))];
          const size_t width = size_t{1} << below(4);
          for (size_t i = 0; i < width; ++i) x[at + i] = static_cast<char>(w >> (8 * i));
        }
        break;
      }
      case 8:  // step a byte up or down (digits, letters)
        if (!x.empty()) x[below(x.size())] += below(2) == 0 ? 1 : -1;
        break;
      default:  // cut the tail
        if (!x.empty()) x.resize(below(x.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: fuzz_NAME replay [--input-seconds N] [--artifacts DIR] PATH...\n"
      "       fuzz_NAME mutate [--seconds N] [--runs N] [--seed N] [--max-len N] [--input-seconds N] "
      "[--artifacts DIR] PATH...\n");
  return 2;
}

#ifdef BX_FUZZ_TARGET_TABLE
// Takes the target's name off the front of the arguments.
bool selectTarget(int& argc, char**& argv) {
  if (argc >= 2) {
    for (const BxFuzzTarget* t = kBxFuzzTargets; t->name != nullptr; ++t) {
      if (std::strcmp(t->name, argv[1]) == 0) g_target = t->run;
    }
  }
  if (g_target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_corpus TARGET replay|mutate ...; the targets are:");
    for (const BxFuzzTarget* t = kBxFuzzTargets; t->name != nullptr; ++t)
      std::fprintf(stderr, " %s", t->name);
    std::fprintf(stderr, "\n");
    return false;
  }
  argv[1] = argv[0];
  --argc;
  ++argv;
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef BX_FUZZ_TARGET_TABLE
  if (!selectTarget(argc, argv)) return 2;
#endif
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode != "replay" && mode != "mutate") return usage();
  double seconds = 0;
  uint64_t runs = 0;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  std::string artifacts = ".";
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--seconds" && hasValue) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--runs" && hasValue) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--max-len" && hasValue) {
      maxLen = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--input-seconds" && hasValue) {
      g_secondsPerInput = std::strtod(argv[++i], nullptr);
    } else if (a == "--artifacts" && hasValue) {
      artifacts = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      paths.push_back(a);
    }
  }
  std::filesystem::create_directories(artifacts);
  std::snprintf(g_crashPath, sizeof g_crashPath, "%s/crash-input", artifacts.c_str());
  installCrashHandlers();

  const auto files = inputFiles(paths);
  std::vector<std::string> corpus;
  for (const auto& f : files) {
    corpus.push_back(readFile(f));
    if (!runOne(corpus.back(), f.string(), artifacts)) return 1;
  }
  if (mode == "replay") {
    std::printf("fuzz: replayed %zu inputs\n", files.size());
    return 0;
  }

  if (corpus.empty()) corpus.emplace_back();
  size_t largest = 0;
  for (const auto& c : corpus) largest = std::max(largest, c.size());
  Mutator mutator(seed, std::max(maxLen, largest + 64));
  if (seconds <= 0 && runs == 0) runs = 10000;
  const auto start = std::chrono::steady_clock::now();
  auto lastReport = start;
  uint64_t done = 0;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if ((runs != 0 && done >= runs) || (seconds > 0 && elapsed >= seconds)) break;
    if (now - lastReport >= std::chrono::seconds(10)) {
      std::printf("fuzz: %llu runs in %.0f s\n", static_cast<unsigned long long>(done), elapsed);
      std::fflush(stdout);
      lastReport = now;
    }
    const std::string input = mutator.mutate(corpus[done % corpus.size()], corpus);
    if (!runOne(input, "mutation " + std::to_string(done) + " of seed " + std::to_string(seed), artifacts)) {
      return 1;
    }
    ++done;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz: %llu mutated inputs in %.1f s, seed %llu, peak resident %ld MiB: no finding\n",
              static_cast<unsigned long long>(done), elapsed, static_cast<unsigned long long>(seed),
              peakResidentKiB() / 1024);
  return 0;
}
