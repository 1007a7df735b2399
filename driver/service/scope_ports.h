#pragma once
// What the scope reaches outside itself: the card's address and state, the
// motor setup, the card's own I/O points, the planner and the clock. The
// controller hands the scope an implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "link/motor_record.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"

class BxTP;

namespace bxtarvik {

class ScopePorts {
 public:
  virtual ~ScopePorts() = default;
  virtual BxTP* planner() const = 0;
  virtual bx::platform::Clock& clock() const = 0;
  // The card's address and port; address 0 while none is known.
  virtual bx::platform::UdpPeer cardPeer() const = 0;
  // The configured port of the card.
  virtual uint16_t devicePort() const = 0;
  virtual bool online() const = 0;
  // Motors the card reported; 0 while it has not.
  virtual uint32_t motorCount() const = 0;
  virtual uint16_t firmwareNumber() const = 0;
  virtual const std::vector<MotorRecord>& axes() const = 0;
  // One datagram to to on the controller's socket.
  virtual bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) = 0;
  // The card's digital points in the catalogue as (handle, number).
  virtual void cardPoints(std::vector<std::pair<void*, int>>& inputs,
                          std::vector<std::pair<void*, int>>& outputs) const = 0;
  virtual const std::array<void*, 16>& analogInputHandles() const = 0;
};

}  // namespace bxtarvik
