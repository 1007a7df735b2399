// Checking firmware images: one plain image of the largest payload
// (unscramble, tag search, checksum), and the scan of a folder of ten.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "service/firmware_folder.h"
#include "support/firmware_image_writer.h"

namespace {

// The payload is fixed at the accepted maximum, so callers vary only the seed, which tells one
// image from another.
std::string largestPlainImage(uint32_t seed) {
  bxtest::PlainImageSpec spec;
  spec.payloadSize = bxtarvik::kMaxFirmwarePayload;
  spec.seed = seed;
  return bxtest::plainFirmwareImage(spec, bxtarvik::builtInFirmwareKeys()).file;
}

void BM_ValidateLargestPlainImage(benchmark::State& state) {
  const std::string file = largestPlainImage(1);
  bxtarvik::FirmwareImage image;
  for (auto _ : state) {
    // SkipWithError does not leave the loop body: the rest of this pass still runs, then the loop
    // ends and the benchmark is reported as failed.
    if (!bxtarvik::validateFirmwareImage(file, image, nullptr)) state.SkipWithError("the image was refused");
    benchmark::DoNotOptimize(image.checksum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ValidateLargestPlainImage)->Unit(benchmark::kMillisecond);

void BM_ScanFolderOfTenImages(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "bx-firmware-bench";
  std::filesystem::create_directories(folder);
  for (uint32_t i = 0; i < 10; ++i) {
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the scan. Seeds run from 1 to 10: image0.bin has seed 1.
    std::ofstream(folder / ("image" + std::to_string(i) + ".bin"), std::ios::binary) << largestPlainImage(i + 1);
  }
  std::size_t found = 0;
  for (auto _ : state) {
    found = bxtarvik::scanFirmwareFiles(folder.string()).size();
    benchmark::DoNotOptimize(found);
  }
  // Removed before the count is checked, so a wrong count leaves no files behind either.
  std::filesystem::remove_all(folder);
  if (found != 10) state.SkipWithError("the folder's images were not all found");
  state.counters["images"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanFolderOfTenImages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
