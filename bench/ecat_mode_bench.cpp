// The EtherCAT mode's per-packet and per-datagram work: the two output blocks
// for 32 slaves of 128 output bits and two output values each, and the
// decoding of input datagrams for 4 slaves of 16 entries and 32 slaves of 64.
// operator new is counted: the output blocks must not allocate.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "bxcore/bxcore.h"
#include "ethercat/ethercat_mode.h"
#include "support/alloc_counter.h"
#include "support/ecat_config_writer.h"

namespace {

using namespace bxtarvik;

EcatPdoEntry entry(int32_t kind, int32_t bits, int32_t index = 0x6000) {
  EcatPdoEntry e;
  e.name = "E";
  e.index = index;
  e.bitLen = bits;
  e.machData.type = kind;
  return e;
}

// Inputs of a drive-like slave: half single digital bits, then analog inputs,
// a status word, a position and plain words, n entries in all.
EcatDevice slave(int inputs, int outputBits, int outputValues) {
  EcatDevice d;
  d.name = "Slave";
  EcatPdoMap tx;
  tx.isChecked = true;
  for (int i = 0; i < inputs; ++i) {
    // With 16 inputs, entries 0 to 7 are single bits, 8 is the status word, 9 the position, and 10
    // to 15 alternate between analog and plain words. With 1 input the half is 0, so the only
    // entry is the status word.
    if (i < inputs / 2) {
      tx.pdoObjects.push_back(entry(kEcatDigitalInputs, 1));
    } else if (i == inputs / 2) {
      tx.pdoObjects.push_back(entry(kEcatStatusWord, 16, 0x6041));
    } else if (i == inputs / 2 + 1) {
      tx.pdoObjects.push_back(entry(kEcatInputValue, 32, 0x6064));
    } else {
      tx.pdoObjects.push_back(entry(i % 2 == 0 ? kEcatAnalogInput : 0, 16));
    }
  }
  d.profile.txPdoMaps = {tx};
  EcatPdoMap rx;
  rx.isChecked = true;
  // One entry carries all the output bits, while each output value below gets its own 32-bit
  // entry.
  if (outputBits > 0) rx.pdoObjects.push_back(entry(kEcatDigitalOutputs, outputBits));
  for (int i = 0; i < outputValues; ++i) rx.pdoObjects.push_back(entry(kEcatOutputValue, 32));
  d.profile.rxPdoMaps = {rx};
  return d;
}

// Owns a planner and a mode started from a generated description. The member order matters: mode_
// is constructed from tp_, so tp_ has to be declared before it.
class Mode {
 public:
  Mode(int slaves, int inputs, int outputBits, int outputValues)
      : folder_(std::filesystem::temp_directory_path() / "bx-ecat-mode-bench"),
        tp_(bxAPI_tp_create(BxTPConfig{})),
        mode_(tp_, [](int, int, const std::string&) {}) {
    std::filesystem::create_directories(folder_);
    std::vector<EcatDevice> devices(static_cast<size_t>(slaves), slave(inputs, outputBits, outputValues));
    std::ofstream(folder_ / "EtherCAT.config", std::ios::binary) << bxtest::ecatConfigFile(
        bxtest::ecatDevicesJson(devices), bxtest::EcatScheme::kNewer, true, builtInEcatScrambleKeys());
    // The description is on disk and the path is set before start() is called. Only the folder of
    // this path counts here: machine.json itself is never written.
    bxAPI_tp_set_config_path(tp_, (folder_ / "machine.json").string().c_str());
    mode_.start();
    mode_.registerIo(bxAPI_tp_io(tp_));
  }
  ~Mode() {
    bxAPI_tp_destroy(tp_);
    std::filesystem::remove_all(folder_);
  }
  EtherCatMode& mode() { return mode_; }

 private:
  std::filesystem::path folder_;
  BxTP* tp_;
  EtherCatMode mode_;
};

void BM_AppendOutputBlocks(benchmark::State& state) {
  Mode m(32, 1, 128, 2);
  // Without this check a mode that failed to start would be measured doing no real work.
  if (!m.mode().isEnabled()) return state.SkipWithError("the mode did not start");
  int k = 0;
  for (const EcatSlaveRuntime& rt : m.mode().slaves()) {
    // k runs on across the slaves, so every third bit is on, and the output values scale with the
    // count reached so far. The blocks are thus built from mixed data, not from zeros.
    for (const EcatBitPoint& p : rt.doPoints) bxAPI_io_write(p.handle, (++k % 3) == 0 ? 1.0 : 0.0);
    for (const EcatDrooPoint& p : rt.drooPoints) bxAPI_io_write(p.handle, 1234.5 * k);
  }
  std::vector<uint8_t> packet(1400);
  int end = 0;
  // Read after the buffer and the points are set up, so that only allocations from the loop on are
  // counted.
  const long before = bxtest::threadAllocations();
  for (auto _ : state) {
    // Writes into the same buffer from offset 84 each time, with the buffer's full size of 1400 as
    // the limit.
    end = m.mode().appendOutputBlocks(packet.data(), 84, 1400);
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["allocs/iter"] =
      static_cast<double>(bxtest::threadAllocations() - before) / static_cast<double>(state.iterations());
  state.counters["end"] = end;
}
BENCHMARK(BM_AppendOutputBlocks)->Unit(benchmark::kMicrosecond);

// Datagrams whose analog words change every time (their texts are
// republished), against steady ones.
void BM_OnInputs(benchmark::State& state) {
  const int slaves = static_cast<int>(state.range(0));
  const int entries = static_cast<int>(state.range(1));
  const bool changing = state.range(2) != 0;
  Mode m(slaves, entries, 8, 1);
  if (!m.mode().isEnabled()) return state.SkipWithError("the mode did not start");
  // Four bytes for each entry, enough because no input entry is wider than 32 bits: 4 slaves of 16
  // give 256 bytes, 32 of 64 give 8192.
  std::vector<uint8_t> data(static_cast<size_t>(slaves * entries * 4), 0x5A);
  uint8_t tick = 0;
  const long before = bxtest::threadAllocations();
  for (auto _ : state) {
    if (changing) {
      // Wraps from 255 to 0, which still differs from the value before, so every datagram changes.
      ++tick;
      // Alters one byte in every eight, starting at byte 8; the rest keep their fill value.
      for (size_t i = 8; i < data.size(); i += 8) data[i] = tick;
    }
    m.mode().onInputs(data.data(), static_cast<int>(data.size()));
  }
  state.counters["allocs/iter"] =
      static_cast<double>(bxtest::threadAllocations() - before) / static_cast<double>(state.iterations());
}
// The last argument switches the changing bytes on, so each size is measured steady and changing,
// and the difference is the cost of republishing.
BENCHMARK(BM_OnInputs)
    ->ArgNames({"slaves", "entries", "changing"})
    ->Args({4, 16, 0})
    ->Args({4, 16, 1})
    ->Args({32, 64, 0})
    ->Args({32, 64, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
