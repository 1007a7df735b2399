// Loading EtherCAT descriptions: a 1 MiB description (compressed, newer
// scheme, 32 modular devices) from memory and from a file, and the peak
// resident growth of a file whose length field claims the 256 MiB limit.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "ethercat/ecat_config_file.h"
#include "support/ecat_config_writer.h"
#include "support/ecat_samples.h"
#include "support/resident_memory.h"

namespace {

using bxtest::EcatScheme;

// The smallest number of modules per device that makes the file 1 MiB.
const std::string& oneMiBDescription() {
  // Built on the first call and kept, so the search for the size runs once and outside the timed
  // loop.
  static const std::string file = [] {
    // Grows in steps of two and ends only through the return, so the result is the smallest even
    // number of modules whose compressed file reaches 1048576 bytes.
    for (int modules = 2;; modules += 2) {
      std::vector<bxtarvik::EcatDevice> devices;
      for (int n = 0; n < 32; ++n) devices.push_back(bxtest::ecatRichDevice(n, modules));
      std::string f = bxtest::ecatConfigFile(bxtest::ecatDevicesJson(devices), EcatScheme::kNewer, true,
                                             bxtarvik::builtInEcatScrambleKeys());
      if (f.size() >= (1u << 20)) return f;
    }
  }();
  return file;
}

void BM_LoadOneMiBDescription(benchmark::State& state) {
  const std::string& file = oneMiBDescription();
  const auto path = std::filesystem::temp_directory_path() / "bx-ecat-bench.config";
  // The temporary stream closes the file here, before the first load.
  std::ofstream(path, std::ios::binary) << file;
  std::vector<bxtarvik::EcatDevice> devices;
  for (auto _ : state) {
    if (!bxtarvik::loadEtherCatConfig(path.string(), devices)) state.SkipWithError("the description did not load");
    benchmark::DoNotOptimize(devices.data());
  }
  std::filesystem::remove(path);
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
  state.counters["devices"] = static_cast<double>(devices.size());
  // Counts the bytes of the compressed file, so the throughput is not that of the unpacked text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_LoadOneMiBDescription)->Unit(benchmark::kMillisecond);

void BM_HugeLengthClaimPeakResident(benchmark::State& state) {
  const std::string text = bxtest::scrambleEcatText(bxtest::ecatDevicesJson({bxtest::ecatRichDevice(1)}),
                                                    EcatScheme::kNewer, bxtarvik::builtInEcatScrambleKeys());
  // The body holds the text of a single device, but its length field claims 0x10000000 = 268435456
  // bytes. Growth far above the size of the real text would mean memory was taken on the strength
  // of the claim.
  const std::string file = bxtest::compressEcatBody(text, 0x10000000);
  long worst = 0;
  for (auto _ : state) {
    bxtest::ResidentPeak peak;
    // Reset in every iteration, so that each growth figure belongs to one parse.
    if (!peak.reset()) {
      state.SkipWithError("the peak resident size cannot be reset here");
      break;
    }
    std::vector<bxtarvik::EcatDevice> devices;
    benchmark::DoNotOptimize(bxtarvik::parseEtherCatConfig(file, devices));
    // The largest growth is kept, so one bad iteration is not averaged away.
    worst = std::max(worst, peak.growthKiB());
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(worst);
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_HugeLengthClaimPeakResident)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
