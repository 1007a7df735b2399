#pragma once
// The scope's ports without a controller: the card's state and the motor
// setup are fields the test sets, every datagram the scope sends is recorded
// (nothing goes on the network), and the card's points are those the test
// registered. Header only, so that benchmarks need not link the test support.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/board_catalogue.h"
#include "service/scope_ports.h"

namespace bxtest {

struct SentDatagram {
  std::vector<uint8_t> bytes;
  bx::platform::UdpPeer to;
};

class ScopePortsDouble final : public bxtarvik::ScopePorts {
 public:
  BxTP* planner() const override { return plannerHandle; }
  bx::platform::Clock& clock() const override { return *clockSource; }
  bx::platform::UdpPeer cardPeer() const override { return card; }
  uint16_t devicePort() const override { return card.port; }
  bool online() const override { return isOnline; }
  uint32_t motorCount() const override { return motors; }
  uint16_t firmwareNumber() const override { return firmware; }
  const std::vector<bxtarvik::MotorRecord>& axes() const override { return motorRecords; }
  bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) override {
    sent.push_back({std::vector<uint8_t>(data, data + size), to});
    return true;
  }
  void cardPoints(std::vector<std::pair<void*, int>>& inputs,
                  std::vector<std::pair<void*, int>>& outputs) const override {
    inputs.insert(inputs.end(), cardInputs.begin(), cardInputs.end());
    outputs.insert(outputs.end(), cardOutputs.begin(), cardOutputs.end());
  }
  const std::array<void*, 16>& analogInputHandles() const override { return analogInputs; }

  // The card's address on loopback at port.
  void cardOnLoopback(uint16_t port) {
    bx::platform::parse_ipv4("127.0.0.1", &card.address);
    card.port = port;
  }

  // Registers board as a device of the planner's catalogue with its digital
  // points, 16 analog inputs and one analog output (a card point the card
  // does not sample), and keeps their handles as the card's points.
  void registerCardDevice(const bxtarvik::BoardInfo& board) {
    BxIO* io = bxAPI_tp_io(plannerHandle);
    const int device = bxAPI_io_register_device(io, board.name.c_str(), board.name.c_str());
    const auto points = [&](const std::vector<bxtarvik::IoPoint>& list, int kind,
                            std::vector<std::pair<void*, int>>& handles) {
      for (const bxtarvik::IoPoint& point : list) {
        void* handle = nullptr;
        bxAPI_io_register_io(io, device, point.shortName.c_str(), point.label.c_str(), kind, &handle);
        handles.emplace_back(handle, point.index);
      }
    };
    points(board.inputs, 0, cardInputs);
    points(board.outputs, 1, cardOutputs);
    for (size_t n = 0; n < analogInputs.size(); ++n) {
      const std::string name = (n < 10 ? "AI.0" : "AI.") + std::to_string(n);
      bxAPI_io_register_io(io, device, name.c_str(), "Analog input", 0, &analogInputs[n]);
    }
    bxAPI_io_register_io(io, device, "AO.00", "Analog output", 1, nullptr);
  }

  BxTP* plannerHandle = nullptr;
  bx::platform::Clock* clockSource = &bx::platform::systemClock();
  bx::platform::UdpPeer card;
  bool isOnline = false;
  uint32_t motors = 0;
  uint16_t firmware = 0;
  std::vector<bxtarvik::MotorRecord> motorRecords;
  std::vector<std::pair<void*, int>> cardInputs, cardOutputs;
  std::array<void*, 16> analogInputs{};
  std::vector<SentDatagram> sent;
};

}  // namespace bxtest
