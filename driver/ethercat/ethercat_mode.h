#pragma once
// The controller's EtherCAT member. An EtherCAT-master card runs the slaves
// itself; the driver only trades their process data with it inside the motion
// stream and shows that data as catalogue points: one device per slave (or
// sub-device suffixes on the preceding one) with DI, DO, AI, DRO, DROO and TR
// points. start() runs on the starting thread before the stream worker
// exists; everything else runs on the stream worker thread, so nothing here
// takes a lock.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ethercat/ecat_model.h"
#include "link/ecat_scramble_keys.h"
#include "wire/ethercat_blocks.h"

class BxIO;
class BxTP;

namespace bxtarvik {

constexpr int kMaxEcatSlaves = 32;
constexpr int kEcatImageBytes = 16;
constexpr int kEcatImageBits = kEcatImageBytes * 8;
// Entries per slave whose raw value is published as text.
constexpr int kEcatTextEntries = 64;

struct EcatBitPoint {
  void* handle = nullptr;
  int32_t bit = 0;
};

struct EcatDrooPoint {
  void* handle = nullptr;
  int32_t bytes = 0;  // 0 to 8
};

struct EcatSlaveRuntime {
  int32_t slaveNumber = 0;
  int32_t inBytes = 0;
  int32_t outBytes = 0;
  std::array<uint8_t, kEcatImageBytes> inImage{};
  std::array<uint8_t, kEcatImageBytes> outImage{};
  std::vector<EcatBitPoint> diPoints;
  std::vector<EcatBitPoint> doPoints;
  std::vector<void*> aiPoints;
  std::vector<void*> droPoints;
  std::vector<EcatDrooPoint> drooPoints;
  std::vector<void*> trPoints;
};

class EtherCatMode {
 public:
  using Log = std::function<void(int level, int code, const std::string& text)>;

  EtherCatMode(BxTP* planner, Log log);

  // Loads "EtherCAT.config" beside the planner's profile with the given keys
  // and switches the mode on (1 to 32 devices) or off, logging which.
  void start(const EcatScrambleKeys& keys = builtInEcatScrambleKeys());
  bool isEnabled() const { return enabled_; }
  bool enabled() const { return enabled_; }

  // "ecat.enabled", "ecat.devices", and while on one catalogue device per
  // slave with its points; rebuilds the runtime records.
  void registerIo(BxIO* io);

  // One ECAT_INPUTS payload (the bytes after the 8-byte head).
  void onInputs(const uint8_t* data, int length);
  void onInputs(const EcatInputs& inputs) { onInputs(inputs.data, inputs.length); }
  // Writes ECAT_OUT_BITS and ECAT_OUT_VALUES into packet from offset rounded
  // up to 4, and their offsets into the header; the blocks may end at limit
  // but never pass it. Returns the new length, or offset (and both header
  // offsets 0) when off or when the blocks do not fit.
  int appendOutputBlocks(uint8_t* packet, int offset, int limit);
  // The EtherCAT fields of one SYSTEM_STATUS datagram into "ecat." keys.
  void publishStatus(const uint8_t* status, int length);

  int32_t rxCount() const { return rxCount_; }
  const std::vector<EcatDevice>& devices() const { return devices_; }
  const std::vector<EcatSlaveRuntime>& slaves() const { return slaves_; }

 private:
  // One entry met by the walks over a device's process data, in the order
  // the card lays them out, with the point each decoded value goes to.
  struct InputItem {
    const EcatPdoEntry* entry = nullptr;
    bool module = false;
    bool checked = false;  // its map is checked (module PDOs always count)
    int moduleNumber = 0;  // 1-based mapped-module number of the walk
    int aiPoint = -1;
    int droPoint = -1;
    int trPoint = -1;
  };
  struct OutputItem {
    const EcatPdoEntry* entry = nullptr;
    bool module = false;
    int moduleNumber = 0;
  };
  struct SlaveLayout {
    std::vector<InputItem> inputs;    // every TxPDO map entry, then the module walk's
    std::vector<OutputItem> outputs;  // every RxPDO map entry, then the module walk's
  };
  struct Decode;
  struct Registration;

  void buildLayouts();
  void registerSlave(BxIO* io, size_t s, Registration& reg);
  void registerBitPoints(BxIO* io, int device, const EcatPdoEntry& entry, bool output,
                         const std::string& suffix, int& running, std::vector<EcatBitPoint>& points);
  void unpackEntry(Decode& d, size_t slave, InputItem& item, const uint8_t* data, int length);
  void publishEntryText(size_t slave, int counter, const InputItem& item, uint64_t raw);
  int outputBlocksEnd(int start) const;
  void writeOutputBlocks(uint8_t* packet, int start);

  BxTP* planner_;
  Log log_;
  bool enabled_ = false;
  std::vector<EcatDevice> devices_;
  std::vector<EcatSlaveRuntime> slaves_;
  std::vector<SlaveLayout> layouts_;
  int32_t rxCount_ = 0;
  bool blocksRefused_ = false;  // 28002 logged; again only after the blocks fitted
};

}  // namespace bxtarvik
