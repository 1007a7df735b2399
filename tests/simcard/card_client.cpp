/*
 * Builds request datagrams byte by byte in little-endian order, sends them to a card on loopback
 * and picks the answers out of what comes back. The builders start from a zeroed frame and write
 * only the fields that matter, while the readers take values from given offsets. Receiving all
 * goes through collect_until, which logs each datagram with its sender; await and request add the
 * matching by message id. Earlier entries of that log are not searched, so a wait sees only what
 * is received after it begins.
 */
#include "card_client.h"

#include <cstring>

#include "platform/clock.h"

namespace simtest {

// at() throws std::out_of_range on a short datagram, so a truncated answer fails the test instead
// of reading past the end.
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t u32(const Bytes& b, size_t at) {
  // The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more would
  // run into the sign bit.
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}
int32_t i32(const Bytes& b, size_t at) { return static_cast<int32_t>(u32(b, at)); }
float f32(const Bytes& b, size_t at) {
  const uint32_t v = u32(b, at);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
double f64(const Bytes& b, size_t at) {
  const uint64_t v = u32(b, at) | (static_cast<uint64_t>(u32(b, at + 4)) << 32);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
void put16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void putf(Bytes& b, size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put32(b, at, bits);
}

// The size is tested first because u32 would throw on fewer than 8 bytes.
bool is(const Bytes& b, uint16_t id) { return b.size() >= 8 && (u32(b, 4) & 0xFFFF) == id; }

// size must be at least 8 to hold both header words. The rest stays zero, which the card demands
// of reserved bytes.
Bytes frame(uint32_t id_word, size_t size) {
  Bytes b(size, 0);
  put32(b, 0, kMagic);
  put32(b, 4, id_word);
  return b;
}

Bytes identify() { return frame(0x9091, 12); }

Bytes set_session_id(uint32_t session, uint32_t period_ms, uint32_t host_word) {
  Bytes b = frame(0xC198, 32);
  put32(b, 8, session);
  put32(b, 12, period_ms);
  put32(b, 16, host_word);
  return b;
}

Bytes enable_drive(bool arm, uint32_t session, uint16_t mask) {
  Bytes b = frame(0xC0D4, 20);
  put16(b, 8, arm ? 1 : 0);
  put16(b, 10, 1);
  put32(b, 12, session);
  put16(b, 16, mask);
  return b;
}

// Several values are written more than once and have to agree: the acceleration at 144 and 148,
// the following-error limit at 84 and 168. The travel limits at 156 and 160 are the full int32
// range.
Bytes axis_cfg(const AxisCfg& a) {
  Bytes b = frame(0xC0E7, 208);
  put16(b, 8, static_cast<uint16_t>(a.motor));
  put32(b, 84, static_cast<uint32_t>(a.mfe));
  put32(b, 88, static_cast<uint32_t>(a.source));
  put32(b, 92, static_cast<uint32_t>(a.motor));
  putf(b, 96, 1.0f);
  putf(b, 108, 1.0f);
  put32(b, 112, static_cast<uint32_t>(a.output_type));
  put32(b, 116, static_cast<uint32_t>(a.output_id));
  put16(b, 124, static_cast<uint16_t>(a.amp_enable));
  put16(b, 126, static_cast<uint16_t>(a.limit_lo));
  put16(b, 128, static_cast<uint16_t>(a.limit_hi));
  put16(b, 130, static_cast<uint16_t>(a.home_sensor));
  put32(b, 132, static_cast<uint32_t>(a.backlash));
  put32(b, 136, static_cast<uint32_t>(a.backlash_speed));
  putf(b, 140, a.scale);
  putf(b, 144, a.acceleration);
  putf(b, 148, a.acceleration);
  putf(b, 152, a.velocity);
  put32(b, 156, 0x7FFFFFFF);
  put32(b, 160, 0x80000000);
  put32(b, 168, static_cast<uint32_t>(a.mfe));
  put32(b, 172, 4);
  put32(b, 184, 100);
  // The signature takes the upper 24 bits and the motor the low byte: 0xC3A95E with motor 2 gives
  // 0xC3A95E02.
  put32(b, 204, (a.signature << 8) | static_cast<uint32_t>(a.motor));
  return b;
}

Bytes axis_pid(int32_t motor, int32_t mfe) {
  Bytes b = frame(0xC0EA, 208);
  put16(b, 8, static_cast<uint16_t>(motor));
  put32(b, 84, static_cast<uint32_t>(mfe));
  return b;
}

// Two arrays of n halfwords follow byte 24, polarities first. For n = 4 they fill bytes 24-31 and
// 32-39 of a 44-byte datagram.
Bytes misc_config(uint16_t n) {
  Bytes b = frame(0xB148, 28 + 4 * static_cast<size_t>(n));
  putf(b, 8, 1.0f);
  put16(b, 16, 5);
  put16(b, 18, 100);
  put16(b, 22, n);
  for (size_t i = 0; i < n; ++i) {
    put16(b, 24 + 2 * i, 1);
    put16(b, 24 + 2 * n + 2 * i, 5);
  }
  return b;
}

Bytes spindle_cfg_empty() {
  Bytes b = frame(0xC34A, 348);
  put16(b, 8, 1);
  for (size_t j = 0; j < 12; ++j) {
    put16(b, 276 + 2 * j, 0xFFFF);
    put16(b, 300 + 2 * j, 0xFFFF);
    put16(b, 324 + 2 * j, 0xFFFF);
  }
  return b;
}

// Port 0 lets the system pick a free port, so several clients can run side by side.
CardClient::CardClient(uint16_t card_port) : card_{0x7F000001, card_port} { socket_.open("127.0.0.1", 0); }

bool CardClient::send(const Bytes& datagram) {
  return socket_.send_to(datagram.data(), datagram.size(), card_);
}

bool CardClient::collect_until(const std::function<bool(const Bytes&)>& pred, int timeout_ms) {
  const int64_t deadline = bx::platform::monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
  uint8_t buffer[2048];
  for (;;) {
    // Recomputed on each pass so that unrelated traffic can't extend the wait. Division rounds
    // down, so less than a millisecond left counts as expired.
    const int64_t left_ms = (deadline - bx::platform::monotonic_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    bx::platform::UdpPeer from;
    const int n = socket_.recv_from(buffer, sizeof(buffer), static_cast<int>(left_ms), &from);
    if (n <= 0) continue;
    // Both lists grow together, before pred runs, so equal indexes always describe the same
    // datagram.
    seen_.emplace_back(buffer, buffer + n);
    senders_.push_back(from);
    if (pred(seen_.back())) return true;
  }
}

std::optional<Bytes> CardClient::await(uint16_t id, int timeout_ms) {
  std::optional<Bytes> found;
  collect_until(
      [&](const Bytes& b) {
        if (b.size() < 8 || (u32(b, 4) & 0xFFFF) != id) return false;
        found = b;
        return true;
      },
      timeout_ms);
  return found;
}

std::optional<Bytes> CardClient::request(const Bytes& datagram) {
  if (!send(datagram)) return std::nullopt;
  // Replies and refusals both keep the request's id in the low half, so either ends the wait. An
  // older answer to that id still in the socket would match too; drain() clears it beforehand.
  return await(static_cast<uint16_t>(u32(datagram, 4) & 0xFFFF));
}

bool CardClient::open_session(uint32_t session, uint32_t period_ms) {
  const auto answer = request(set_session_id(session, period_ms));
  // The whole id word is compared, so a refusal, which sets kError, does not count as an open
  // session.
  return answer && u32(*answer, 4) == (0xC198 | kReply);
}

// The 64-bit result keeps -1 distinct from every 32-bit code.
int64_t refusal_code(const Bytes& answer) {
  if (answer.size() < 12 || (u32(answer, 4) & kError) == 0) return -1;
  return u32(answer, 8);
}

}  // namespace simtest
