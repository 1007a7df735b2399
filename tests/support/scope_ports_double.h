#pragma once
// The scope's ports without a controller: the card's state and the motor
// setup are fields the test sets, every datagram the scope sends is recorded
// (nothing goes on the network), and the card's points are those the test
// registered. Header only, so that benchmarks need not link the test support.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "link/board_catalogue.h"
#include "link/card_io_points.h"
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
  bx::platform::UdpPeer cardPeer() const override {
    if (onCardPeer) onCardPeer();
    return card;
  }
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

  // Registers board in the planner's catalogue as the driver does for a card
  // that has not reported its counts, and keeps the handles of its digital
  // points and analog inputs as the card's points.
  void registerCardDevice(const bxtarvik::BoardInfo& board) {
    bxtarvik::CardIoPoints points(plannerHandle);
    points.registerCard(board, bxtarvik::CardInfo{}, {}, bxtarvik::LaserKind::None);
    for (const bxtarvik::PointRef& p : points.inputs()) cardInputs.emplace_back(p.handle, p.index);
    for (const bxtarvik::PointRef& p : points.outputs()) cardOutputs.emplace_back(p.handle, p.index);
    analogInputs = points.analogInputs();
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
  std::function<void()> onCardPeer;  // called as the scope asks for the card's address
};

}  // namespace bxtest
