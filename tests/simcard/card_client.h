#pragma once
// A scripted host for the simulated card: it builds datagrams from the
// protocol's byte tables with its own little-endian helpers (nothing shared
// with the card's codec), sends them over loopback and waits for answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/udp_socket.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0xAA4321BB;
constexpr uint32_t kReply = 0x40000000;
constexpr uint32_t kError = 0x20000000;
constexpr int kDeadlineMs = 5000;  // generous: sanitizer builds on a busy machine

uint16_t u16(const Bytes& b, size_t at);
uint32_t u32(const Bytes& b, size_t at);
int32_t i32(const Bytes& b, size_t at);
float f32(const Bytes& b, size_t at);
double f64(const Bytes& b, size_t at);
void put16(Bytes& b, size_t at, uint16_t v);
void put32(Bytes& b, size_t at, uint32_t v);
void putf(Bytes& b, size_t at, float v);

// True when b is a datagram of the message id (the id word's low half).
bool is(const Bytes& b, uint16_t id);

// A datagram of size bytes with the magic and the id word.
Bytes frame(uint32_t id_word, size_t size);

Bytes identify();
Bytes set_session_id(uint32_t session, uint32_t period_ms, uint32_t host_word = 0x60025A10);
Bytes enable_drive(bool arm, uint32_t session, uint16_t mask);

// SET_AXIS_CFG fields a test sets; the rest as the driver's defaults make them.
struct AxisCfg {
  int32_t motor = 0;
  int32_t source = 3;
  int32_t output_type = 1;
  int32_t output_id = 0;
  int16_t amp_enable = -1, limit_lo = -1, limit_hi = -1, home_sensor = -1;
  int32_t backlash = 0, backlash_speed = 0;
  float scale = 1000, acceleration = 500, velocity = 100;
  int32_t mfe = 10000;
  uint32_t signature = 0xC3A95E;
};
Bytes axis_cfg(const AxisCfg& a);
Bytes axis_pid(int32_t motor, int32_t mfe = 10000);
Bytes misc_config(uint16_t encoders);
Bytes spindle_cfg_empty();

class CardClient {
 public:
  explicit CardClient(uint16_t card_port);

  bool send(const Bytes& datagram);
  // Forgets every datagram already queued.
  void drain() { socket_.drain(); }
  // The next datagram whose id word's low 16 bits are id (others are skipped
  // and kept in seen()), or nothing by the deadline.
  std::optional<Bytes> await(uint16_t id, int timeout_ms = kDeadlineMs);
  // Every datagram until pred holds for the last one (or the deadline).
  bool collect_until(const std::function<bool(const Bytes&)>& pred, int timeout_ms = kDeadlineMs);
  // send, then await the answer to the same id.
  std::optional<Bytes> request(const Bytes& datagram);
  // A session with the given id (period 5 ms); true when the card answered with a reply.
  bool open_session(uint32_t session = 0x1235, uint32_t period_ms = 5);

  const std::vector<Bytes>& seen() const { return seen_; }
  // The sender of each datagram in seen().
  const std::vector<bx::platform::UdpPeer>& senders() const { return senders_; }
  void clear_seen() {
    seen_.clear();
    senders_.clear();
  }
  uint16_t local_port() const { return socket_.local().port; }

 private:
  bx::platform::UdpSocket socket_;
  bx::platform::UdpPeer card_;
  std::vector<Bytes> seen_;
  std::vector<bx::platform::UdpPeer> senders_;
};

// The refusal code of an answer, or -1 when it is not a refusal.
int64_t refusal_code(const Bytes& answer);

}  // namespace simtest
