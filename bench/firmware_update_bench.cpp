// Firmware updates against the simulated card on loopback (Release build):
// a 450 000-byte plain image written and read back, a protected one with its
// signature wait taken off, a whole update job with 300 ms restarts (ten in a
// row, counting descriptors and threads before and after), one byte changed
// at a random offset of the flash (200 seeds, each must fail naming its
// 512-byte block), and bx_driver_stop_tp while the card checks a signature.
// Figures in milliseconds (median and maximum).
//
//   build/bench/bin/firmware_update_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "card_bench_support.h"
#include "service/bootloader_client.h"
#include "sim_card.h"
#include "support/firmware_image_writer.h"

namespace {

using bxbench::Clock;
using bxbench::ms;
using bxbench::plannerFromProfile;
using bxbench::report;
using bxtarvik::BootloaderClient;
using bxtarvik::FirmwareImage;

constexpr uint32_t kKey = 0x1234ABCD;
constexpr uint32_t kKeyId = 0xC0FFEE01;

// The key text spells kKey in hexadecimal, the programming key that cardConfig gives the card;
// change the two together.
std::string plainFile(size_t payload, uint32_t seed = 1) {
  bxtest::PlainImageSpec spec;
  spec.revisionText = "5A101.2.15";
  spec.keyText = "1234ABCD";
  spec.payloadSize = payload;
  spec.seed = seed;
  return bxtest::plainFirmwareImage(spec, bxtarvik::builtInFirmwareKeys()).file;
}

// The header's payload size is set equal to the real one, and the key id is the one cardConfig
// gives the card.
std::string protectedFile(size_t payload) {
  bxtest::ProtectedImageSpec spec;
  spec.boardId = 0x5A10;
  spec.keyId = kKeyId;
  spec.payloadSize = spec.headerPayloadSize = static_cast<uint32_t>(payload);
  return bxtest::protectedFirmwareImage(spec);
}

// A refused image is reported on stderr only; the caller gets the image object either way and
// carries on with it.
FirmwareImage imageOf(const std::string& bytes) {
  FirmwareImage image;
  std::string error;
  if (!bxtarvik::validateFirmwareImage(bytes, image, &error))
    std::fprintf(stderr, "bad image: %s\n", error.c_str());
  return image;
}

// Benchmarks that drive a BootloaderClient directly start the card in its bootloader; those that
// run a job through the driver start it in its application. The ones that send plain images then
// turn key_page off and set word20 to 0x102.
bx::simcard::SimCardConfig cardConfig(bool inBootloader) {
  bx::simcard::SimCardConfig c;
  c.bootloader = inBootloader;
  c.bootloader_reports_board = true;  // the job fits the image to the bootloader's own answer
  c.programming_key = kKey;
  c.key_page = true;  // with bootloader 0x102 plain images pass too
  c.key_id = kKeyId;
  c.word20 = 0x301;
  c.restart_ms = 300;
  return c;
}

// As the update job leaves a client before its download: socket open, the
// bootloader's details read.
void prepare(BootloaderClient& client, std::string& error) {
  client.openSocket(error);
  bxtarvik::BootloaderInfo info;
  client.readBootloaderInfo(info, 500);
}

// Five downloads, each by a fresh prepared client; each time less the part
// notCounted names (in milliseconds) goes into NAME_median_ms and _max_ms.
template <class Download, class NotCounted>
void timeDownloads(benchmark::State& state, uint16_t port, const char* name, Download download,
                   NotCounted notCounted) {
  std::vector<double> took;
  bool ok = true;
  for (auto _ : state) {
    // The repeats are made here because the benchmarks are registered with Iterations(1): the
    // framework's own figure would be one total, while took keeps a time per download for the
    // median and maximum.
    for (int i = 0; i < 5; ++i) {
      BootloaderClient client("", "127.0.0.1", port);
      std::string error;
      prepare(client, error);
      // The clock starts after prepare, so opening the socket and reading the bootloader's details
      // are left out of the time.
      const auto t0 = Clock::now();
      // The download stands left of the &&, so it runs even after an earlier one failed; the other
      // way round, one failure would skip the remaining downloads and record times of nearly
      // nothing.
      ok = download(client, error) && ok;
      // With 900 ms elapsed and 500 ms named by notCounted, 400 ms is recorded.
      took.push_back(ms(Clock::now() - t0) - notCounted(client));
    }
  }
  // Reads 1 only if all five downloads succeeded; the times of failed ones are in the figures too.
  state.counters["ok"] = ok;
  report(state, took, name);
}

void BM_PlainImage450k(benchmark::State& state) {
  bx::simcard::SimCardConfig config = cardConfig(true);
  config.key_page = false;
  config.word20 = 0x102;  // read back
  bx::simcard::SimCard card(config);
  card.start();
  // Built and checked once, ahead of the timing; the five downloads share it by reference.
  const FirmwareImage image = imageOf(plainFile(450000));
  timeDownloads(
      state, card.port(), "write_and_read_back",
      [&](BootloaderClient& client, std::string& error) {
        return client.downloadPlain(image, nullptr, error);
      },
      [](const BootloaderClient&) { return 0.0; });
}
BENCHMARK(BM_PlainImage450k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProtectedImage450k(benchmark::State& state) {
  bx::simcard::SimCardConfig config = cardConfig(true);
  // Sets how long the simulated check lasts. What is taken off each time is the client's own
  // signatureMs(), not this constant.
  config.signature_ms = 500;
  bx::simcard::SimCard card(config);
  card.start();
  const FirmwareImage image = imageOf(protectedFile(450000));
  timeDownloads(
      state, card.port(), "without_signature_wait",
      [&](BootloaderClient& client, std::string& error) {
        return client.downloadProtected(image, nullptr, error);
      },
      [](const BootloaderClient& client) { return client.signatureMs(); });
}
BENCHMARK(BM_ProtectedImage450k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChangedByteIsFound(benchmark::State& state) {
  bx::simcard::SimCardConfig config = cardConfig(true);
  config.key_page = false;
  config.word20 = 0x102;
  bx::simcard::SimCard card(config);
  card.start();
  const FirmwareImage image = imageOf(plainFile(65536));
  int named = 0, runs = 0;
  for (auto _ : state) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      // A generator seeded afresh on each pass ties the offset to the seed alone, so a seed
      // printed on stderr can be run again by itself.
      std::mt19937 rng(seed);
      // The remainder keeps the offset inside the image, from 0 to its size less one.
      const int64_t offset = static_cast<int64_t>(rng() % image.data.size());
      // Set before the client connects, and replaced for each seed, so an offset does not carry
      // over to the next download.
      card.modify([&](bx::simcard::CardCore& c) { c.state().boot.knobs.corrupt_byte = offset; });
      BootloaderClient client("", "127.0.0.1", card.port());
      std::string error;
      prepare(client, error);
      const bool ok = client.downloadPlain(image, nullptr, error);
      char expected[96];
      // Clearing the low nine bits gives the start of the 512-byte block: offset 1000 becomes 512,
      // and the text expected is "(near byte 0x200)". The closing bracket matters, as without it
      // 0x200 would also match 0x2000.
      std::snprintf(expected, sizeof expected, "(near byte 0x%X)", static_cast<unsigned>(offset & ~511));
      ++runs;
      // A download that succeeds counts as a miss, and so does one that fails with another block
      // or another reason in its message.
      if (!ok && error.find(expected) != std::string::npos) {
        ++named;
      } else {
        std::fprintf(stderr, "seed %u offset %lld: %s\n", seed, static_cast<long long>(offset),
                     error.c_str());
      }
    }
  }
  // The run is good when both counters are equal.
  state.counters["seeds"] = runs;
  state.counters["failed_naming_the_block"] = named;
}
BENCHMARK(BM_ChangedByteIsFound)->Iterations(1)->Unit(benchmark::kMillisecond);

// A planner with the driver for the simulated card, and its image folder.
struct Rig {
  std::filesystem::path folder;
  std::string profile;
  // Set only between start and stop. The destructor does not stop the driver, so stop must be
  // called before the rig goes out of scope.
  BxTP* tp = nullptr;
  // Obtained from tp on every start, so it is of use only until the next stop.
  BxIO* io = nullptr;

  explicit Rig(uint16_t port) {
    // The port in the name keeps rigs of different cards in separate folders.
    folder = std::filesystem::temp_directory_path() / ("bx-fw-bench-" + std::to_string(port));
    std::filesystem::create_directories(folder / "firmware");
    // This changes the environment of the whole process, replacing any earlier value, so it comes
    // before a planner is created and only one rig should be alive at a time.
    setenv("ProgramData", folder.c_str(), 1);
    profile = (folder / "machine.json").string();
    // The device port and the bootloader port are both the simulated card's one port, so the same
    // card answers in either role. The stream closes with the statement, which leaves the profile
    // complete for start.
    std::ofstream(profile) << R"({ "config_version": 2, "metric_units": true,
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )"
                           << port << R"(, "fifoPollMs": 10, "detectPeriodMs": 300, "linkTimeoutMs": 500,
    "firmwareFolder": ")" << (folder / "firmware").string()
                           << R"(", "protocol": { "bootloaderPort": )" << port << R"( },
    "axes": [ { "motor": 0, "outputId": 0 } ] } })";
  }
  // Takes the image files that the benchmarks write into the folder with it.
  ~Rig() { std::filesystem::remove_all(folder); }
  void start() {
    tp = plannerFromProfile(profile);
    io = bxAPI_tp_io(tp);
    bx_driver_start(tp);
  }
  void stop() {
    // The driver is given up before the planner it was started on is destroyed.
    bx_driver_stop_tp(tp);
    bxAPI_tp_destroy(tp);
    tp = nullptr;
  }
  // Polls every millisecond and gives up after 20 s, so a card that does not connect cannot hang
  // the run.
  bool waitOnline() const {
    const auto t0 = Clock::now();
    while (bxAPI_io_diag_get(io, "conn.state") != 1) {
      if (Clock::now() - t0 > std::chrono::seconds(20)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Runs one job to its end; its time, or -1.
  double job(const std::string& path, FirmwareJobStatus* status) const {
    const auto t0 = Clock::now();
    // The time includes this call. If the job is refused, status is left untouched, so callers
    // pass it in zeroed.
    if (bx_tarvik_fw_begin(tp, path.c_str()) != 0) return -1;
    // A poll result of 0 means the job is still going; the last poll before the end leaves the
    // final state and message in status.
    while (bx_tarvik_fw_poll(tp, status) == 0) {
      if (Clock::now() - t0 > std::chrono::seconds(60)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ms(Clock::now() - t0);
  }
};

// For /proc/self/fd the count includes the descriptor that reads the folder itself; it is there in
// both readings and cancels out in the difference.
int entriesOf(const char* folder) {
  int n = 0;
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened counts as 0, and an error on
  // the way ends the count.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void BM_WholeJob(benchmark::State& state) {
  bx::simcard::SimCardConfig config = cardConfig(false);
  config.key_page = false;
  config.word20 = 0x102;
  bx::simcard::SimCard card(config);
  card.start();
  Rig rig(card.port());
  const std::string path = (rig.folder / "update.bin").string();
  std::ofstream(path, std::ios::binary) << plainFile(450000);
  std::vector<double> took;
  int succeeded = 0;
  int fdsBefore = 0, fdsAfter = 0, threadsBefore = 0, threadsAfter = 0;
  for (auto _ : state) {
    rig.start();
    rig.waitOnline();
    // Read once the driver is online, so its own lasting sockets and threads belong to the
    // baseline and only what the jobs add shows up.
    fdsBefore = entriesOf("/proc/self/fd");
    threadsBefore = entriesOf("/proc/self/task");
    for (int i = 0; i < 10; ++i) {
      FirmwareJobStatus status{};
      took.push_back(rig.job(path, &status));
      // State 2 is taken as success; the comparison adds 1 or 0, so a full run gives 10.
      succeeded += status.state == 2;
      if (status.state != 2) std::fprintf(stderr, "job %d: %s\n", i, status.message);
      // The next job needs the card back from its restart, and after the tenth job this wait lets
      // the link settle before descriptors and threads are counted again.
      rig.waitOnline();
    }
    fdsAfter = entriesOf("/proc/self/fd");
    threadsAfter = entriesOf("/proc/self/task");
    rig.stop();
  }
  state.counters["succeeded"] = succeeded;
  state.counters["fds_added"] = fdsAfter - fdsBefore;
  state.counters["threads_added"] = threadsAfter - threadsBefore;
  report(state, took, "job_450k");
}
BENCHMARK(BM_WholeJob)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopDuringSignatureCheck(benchmark::State& state) {
  bx::simcard::SimCardConfig config = cardConfig(false);
  // Two minutes is far beyond the 30 s limit of the wait below, so the check is still running when
  // the driver is stopped.
  config.signature_ms = 120000;
  bx::simcard::SimCard card(config);
  card.start();
  Rig rig(card.port());
  const std::string path = (rig.folder / "update.bxb").string();
  std::ofstream(path, std::ios::binary) << protectedFile(65536);
  std::vector<double> took;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      // stop destroyed the planner, so each pass creates a new one from the same profile and
      // folder.
      rig.start();
      rig.waitOnline();
      bx_tarvik_fw_begin(rig.tp, path.c_str());
      const auto t0 = Clock::now();
      for (;;) {
        FirmwareJobStatus status{};
        bx_tarvik_fw_poll(rig.tp, &status);
        // The stage is recognised by its exact text, which must stay the same as the one the job
        // reports.
        if (std::string(status.stage) == "Checking the firmware's signature") break;
        if (Clock::now() - t0 > std::chrono::seconds(30)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Puts the stop well inside the signature wait and not at the moment the stage changes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto t1 = Clock::now();
      // The time covers stopping the driver and destroying the planner.
      rig.stop();
      took.push_back(ms(Clock::now() - t1));
      // The card still checks; a restart brings it back to its application.
      card.update_config([](bx::simcard::SimCardConfig& c) { c.bootloader = false; });
      // Comes after the configuration change, so that the card starts up with bootloader off and
      // the next pass can get online.
      card.reboot();
    }
  }
  report(state, took, "stop_tp");
}
BENCHMARK(BM_StopDuringSignatureCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
