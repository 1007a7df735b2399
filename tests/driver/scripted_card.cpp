/*
 * Plays the card's side of the link on a loopback UDP socket, with one thread that stays in run()
 * from construction to destruction. Each pass takes at most one datagram, records it, answers it
 * as the test has scripted, then sends the status stream if that is due. The test's thread and the
 * card's thread share the script, the recorded list, the drive state and the host under mutex_.
 * The stream starts only once a session request has been given a plain reply, because that request
 * supplies the host's address.
 */
#include "driver/scripted_card.h"

#include <chrono>

#include "link/card_protocol.h"

namespace drivertest {

using namespace bxtarvik;

ScriptedCard::ScriptedCard() {
  socket_.open("127.0.0.1", 0);
  port_ = socket_.local().port;
  // The thread starts last because run() uses the socket at once. Port 0 lets the system pick a
  // free port, which is read back first.
  thread_ = std::thread([this] { run(); });
}

ScriptedCard::~ScriptedCard() {
  stop_ = true;
  thread_.join();
}

void ScriptedCard::answer(uint32_t id, Answer a) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[id] = a;
}

void ScriptedCard::setStatusBits(uint32_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusBits_ = bits;
  if (bits & 0x4000) driveOn_ = false;  // an E-Stop drops the drive
}

// Datagrams that arrive while muted are still read off the socket and thrown away, so they are
// lost, not answered later. host_ is kept, so the stream resumes on unmuting without a new
// session.
void ScriptedCard::setMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  muted_ = muted;
}

void ScriptedCard::setActualPosition(int motor, double counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  positions_[motor] = counts;
}

void ScriptedCard::setDriveFollowsArm(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  driveFollowsArm_ = on;
}

void ScriptedCard::setStatusPauseAfterArm(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusPauseAfterArm_ = pause;
}

std::vector<std::vector<uint8_t>> ScriptedCard::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Works on the copy from received(), which takes mutex_ itself; locking it here as well would
// deadlock.
std::vector<std::vector<uint8_t>> ScriptedCard::receivedOf(uint32_t id) const {
  std::vector<std::vector<uint8_t>> out;
  for (auto& d : received()) {
    if (d.size() >= 8 && baseId(getU32(d.data() + 4)) == id) out.push_back(d);
  }
  return out;
}

void ScriptedCard::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

// pred runs with mutex_ held, so it must look only at the list it is given and not call back into
// the card. A list that already satisfies it returns at once.
bool ScriptedCard::waitFor(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& pred,
                           double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(received_); });
}

void ScriptedCard::run() {
  uint8_t d[1500];
  auto nextStatus = std::chrono::steady_clock::now();
  while (!stop_) {
    bx::platform::UdpPeer from;
    const int n = socket_.recv_from(d, sizeof d, 2, &from);
    bool linkUp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      linkUp = !muted_;
    }
    if (linkUp && n >= 8 && getU32(d) == FRAME_MAGIC) {
      const uint32_t id = baseId(getU32(d + 4));
      Answer a;
      std::vector<uint8_t> reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(d, d + n);
        const auto it = answers_.find(id);
        if (it != answers_.end()) a = it->second;
        if (id == msg::SET_SESSION_ID && legacyOnly && n >= 20 && getU32(d + 16) == 0x60025A10u)
          a = Answer{Answer::Refuse, 512};
        if (id == msg::SET_SESSION_ID && a.kind == Answer::Reply) host_ = from;
        if (id == msg::ENABLE_DRIVE && a.kind == Answer::Reply && driveFollowsArm_)
          driveOn_ = getU16(d + 8) == 1 && (statusBits_ & 0x4000) == 0;
        if (id == msg::ENABLE_DRIVE && a.kind == Answer::Reply && getU16(d + 8) == 1)
          statusHeldUntil_ = std::chrono::steady_clock::now() + statusPauseAfterArm_;
      }
      changed_.notify_all();
      const bool answered = id != msg::SET_ANALOG_OUT && id != msg::SET_AXISPOS && id != msg::IDENTIFY &&
                            id != msg::MOTION_PACKET && id != msg::MOTION_PACKET_V0 &&
                            (id & 0xFFF0) != 0xB130;
      if (answered && a.kind != Answer::Ignore) {
        reply.assign(id == msg::SET_SESSION_ID ? 112 : 12, 0);
        putU32(reply.data(), FRAME_MAGIC);
        putU32(reply.data() + 4, id | REPLY_BIT | (a.kind == Answer::Refuse ? ERROR_BIT : 0));
        if (a.kind == Answer::Refuse) {
          putU32(reply.data() + 8, a.code);
        } else if (id == msg::SET_SESSION_ID) {
          putU32(reply.data() + 8, sessionKey);
          putI32(reply.data() + 12, motorCount);
          putI32(reply.data() + 16, encoderCount);
          putI32(reply.data() + 24, dacCount);
          putI32(reply.data() + 28, stepgenCount);
          if (firmware != 0) {
            putU32(reply.data() + 48, firmware);
            putU32(reply.data() + 52, 1);
          }
        }
        socket_.send_to(reply.data(), reply.size(), from);
      }
      // The identity goes out whatever answer() has set for IDENTIFY; only boardId decides.
      if (id == msg::IDENTIFY && boardId != 0) {
        std::vector<uint8_t> identity(32, 0);
        putU32(identity.data(), FRAME_MAGIC);
        putU32(identity.data() + 4, msg::IDENTIFY | REPLY_BIT);
        identity[8] = 127;  // the address field, first octet first
        identity[11] = 1;
        putU16(identity.data() + 14, boardId);
        putU32(identity.data() + 16, 4242);
        identity[31] = 1;
        socket_.send_to(identity.data(), identity.size(), from);
      }
    }
    if (std::chrono::steady_clock::now() >= nextStatus) {
      // The due time moves on by 5 ms from the last due time, not from now, so a late pass is made
      // up by the next ones. It also moves on while muted or without a host, which avoids a burst
      // when the stream resumes.
      nextStatus += std::chrono::milliseconds(5);
      std::optional<bx::platform::UdpPeer> host;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!muted_) host = host_;
      }
      if (host) streamStatus(*host);
    }
  }
}

std::optional<bx::platform::UdpPeer> ScriptedCard::host() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

void ScriptedCard::streamStatus(const bx::platform::UdpPeer& host) {
  std::vector<uint8_t> status(224, 0);
  std::vector<uint8_t> motors(8, 0);
  bool statusHeld;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statusHeld = std::chrono::steady_clock::now() < statusHeldUntil_;
    putU32(status.data(), FRAME_MAGIC);
    putU32(status.data() + 4, msg::SYSTEM_STATUS);
    putU32(status.data() + 8, statusBits_ | (driveOn_ ? 1u : 0u));
    putU32(motors.data(), FRAME_MAGIC);
    putU32(motors.data() + 4, msg::MOTOR_STATUS);
    uint32_t mask = 0;
    // Positions for motors 0 and 2 give the mask 0b101. The doubles follow in ascending motor
    // order, which the map guarantees. A motor number must stay below 20, or its bit would run
    // into the block word's upper bits.
    for (const auto& [m, value] : positions_) mask |= 1u << m;
    if (mask != 0) {
      motors.resize(12);
      putU32(motors.data() + 8, 0x30000000u | 0x00100000u | mask);
      for (const auto& [m, value] : positions_) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        const size_t at = motors.size();
        motors.resize(at + 8);
        putU32(motors.data() + at, static_cast<uint32_t>(bits));
        putU32(motors.data() + at + 4, static_cast<uint32_t>(bits >> 32));
      }
    }
    // Status words of the motors: none moving.
    const size_t at = motors.size();
    // One block word, six 16-bit words for the mask 0x3F and four more bytes; resize fills them
    // with zeros, which is what makes every motor read as not moving.
    motors.resize(at + 4 + 2 * 6 + 4);
    putU32(motors.data() + at, 0x80000000u | 0x00100000u | 0x3Fu);
  }
  if (!statusHeld) socket_.send_to(status.data(), status.size(), host);
  socket_.send_to(motors.data(), motors.size(), host);
}

}  // namespace drivertest
