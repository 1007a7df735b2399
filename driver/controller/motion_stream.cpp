// The motion half of a stream period: how many vectors the card needs, the
// pull loop that takes them from the planner, the packet built from them and
// sent, the resend ring, and the handshake that tells the planner when the
// card has the machine stopped. Runs on the worker thread; nothing here
// allocates in steady state (log texts aside).

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "platform/clock.h"
#include "platform/regular_file.h"
#include "stream/fifo_pacing.h"
#include "wire/motion_blocks.h"
#include "wire/motion_packet_fields.h"
#include "wire/motion_packet_layout.h"

namespace bxtarvik {

namespace {

constexpr int64_t kWaitReportNs = 3'500'000'000;
// The card lost motion it can never get back.
constexpr int kStreamLost = 27012;

int alignUp4(int n) { return (n + 3) & ~3; }

std::string motorList(uint32_t mask) {
  std::string out;
  for (int m = 0; m < kStatusMotors; ++m) {
    if ((mask & (1u << m)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(m);
  }
  return out;
}

}  // namespace

FifoPacing StreamWorker::pacing() const {
  const DriverConfig& c = controller_.config();
  return fifoPacing(c.servoPeriod, c.fifoPollMs);
}

int StreamWorker::fifoLevelBound() const {
  // No message gives the FIFO's size; what the stream puts in it is bounded
  // by the pacing: the highest target the settings allow, raised by half (or
  // the floor above it), one packet beyond it and what the card runs in a
  // period.
  constexpr int kHighestFifoTarget = 500;
  const FifoPacing p = pacing();
  return std::max(kHighestFifoTarget * 3 / 2, p.floor) + kMaxPacketVectors + p.runPerPeriod;
}

int StreamWorker::vectorsWanted() const {
  // Held until the card reports a level its FIFO can have.
  if (!fifoLevelUsable) return 0;
  const FifoPacing p = pacing();
  PacingFigures f;
  f.runPerPeriod = p.runPerPeriod;
  f.floor = p.floor;
  f.periodCap = p.periodCap;
  const DriverConfig& c = controller_.config();
  f.roundTripRun = roundTripRun(roundTrip_.shortestNs(), c.servoPeriod, c.fifoPollMs);
  f.targetVectors = c.fifoTargetVectors;
  f.fifoVectors = kCardFifoVectors;
  f.queueRoom = fifoCapacity - cmdLevel_ - 1 > fifoCapacity / 4;
  return vectorsToSend(ledger_, f);
}

bool StreamWorker::acceptVector(const BxMotorOutput& record) {
  const int a = packer_.axisCount();
  for (int m = 0; m < a; ++m) {
    const double v = record.motor[m];
    bool ok = positionSendable(v);
    if (ok && vectorsInPeriod_ > 0) {
      const int64_t delta = positionThousandths(v) - positionThousandths(records_[0].motor[m]);
      ok = delta >= INT32_MIN && delta <= INT32_MAX;
    }
    if (ok) continue;
    char value[48];
    std::snprintf(value, sizeof value, "%g", v);
    controller_.raiseSafetyFault(27010, "motor " + std::to_string(m) +
                                            ": the planner commanded a position that cannot be sent (" +
                                            value + ")");
    return false;
  }
  return true;
}

int StreamWorker::pullVectors(int wanted) {
  BxTP* planner = controller_.planner();
  if (planner == nullptr) return 0;
  working_ = BxMotorOutput{};
  int k = 0;
  vectorsInPeriod_ = 0;
  packetFilled_ = false;
  while (k < wanted) {
    if (!packer_.fits(records_.data(), k)) {
      packetFilled_ = true;
      break;
    }
    if (syncOutputs && !syncOutputsHaveRoom()) {
      // A full block goes on in the next packet; a card holding all the
      // changes it can ends the period's vectors.
      packetFilled_ = sync.entryCount + 3 > SyncOutputState::kEntriesPerPacket;
      break;
    }
    if (probeVectorHeld_) {
      // A probe move's first vector waited for the latch; it goes now, or is
      // dropped when the probe ended where it stood.
      probeVectorHeld_ = false;
      if (!controller_.probe.releaseHeldVector()) break;
      working_ = heldProbeVector_;
    } else {
      bx_tp_cycle_update(planner, &working_);
      if (!acceptVector(working_)) break;
      // A vector of no segment (the planner idle: line 0) keeps the last
      // segment's codes; it is no probe move's vector, whatever its code says.
      if (working_.line > 0 && controller_.probe.holdFirstVector(working_.motion_code, working_.probe_toward,
                                                                 working_.probe_input)) {
        heldProbeVector_ = working_;
        probeVectorHeld_ = true;
        break;
      }
    }
    BxMotorOutput& record = records_[static_cast<size_t>(k)];
    record = working_;
    ++vectorCounter;
    numbers_[static_cast<size_t>(k)] = vectorCounter;
    lines_.onVector(vectorCounter, record.line);
    for (int m = 0; m < kStatusMotors; ++m) {
      const auto i = static_cast<size_t>(m);
      const double v = record.motor[m];
      if (!prevValid_ || !(v == prevCommanded_[i])) lastChangeVector[i] = vectorCounter;
      if (prevValid_ && !(v == prevCommanded_[i])) {
        lastMovingVector_ = vectorCounter;
        movingVectorSent_ = true;
      }
      prevCommanded_[i] = v;
    }
    prevValid_ = true;
    if (record.synced_mask != 0) collectSyncOutputs(record, vectorCounter);
    ++k;
    vectorsInPeriod_ = k;
    if (capture_ != nullptr) writeVectorCsv(record);
    if (record.line > 0)
      controller_.probe.onVector(record.motion_code, record.probe_toward, record.probe_input);
    controller_.rigidTap.takeRequest(record);
    if (controller_.rigidTap.state() != RigidTapCycle::State::kIdle) break;
    controller_.threading.takeRequest(record);
    if (controller_.threading.state() != ThreadingCycle::State::kIdle) break;
    if (controller_.thc.isHandingBackZ()) break;
  }
  packetFilled_ = packetFilled_ || k == kMaxPacketVectors;
  return k;
}

int StreamWorker::sendPeriodVectors(int wanted) {
  // As many packets as the vectors the card needs take: each is a whole
  // packet of its own, built and kept for resends as a period's packet is.
  // They stop where the pull stopped for another reason than a full packet,
  // at a failed send or at a disable that held a packet back.
  int left = wanted;
  int last = 0;
  for (;;) {
    sync.clearPeriod();
    // A packet is kept for resends until the card ran its vectors: while the
    // ring holds nothing else, no new one goes out.
    const bool kept = !ledger_.numbered() || resendBuffer.roomBeside(ledger_.executed());
    const int count = left > 0 && kept ? pullVectors(std::min(left, kMaxPacketVectors)) : 0;
    const int failuresBefore = sendFailures;
    if (!assembleAndSend(count)) return 0;
    if (count > 0) last = count;
    left -= count;
    if (left <= 0 || count == 0 || !packetFilled_ || sendFailures > failuresBefore || !controller_.isOnline())
      return last;
  }
}

bool StreamWorker::assembleAndSend(int count) {
  uint8_t* buffer = packet_.data();
  BxTP* planner = controller_.planner();
  float value = 0.0f;
  double feed = 0.0;
  if (planner != nullptr && bx_tp_last_segment_feed(planner, &feed, nullptr)) {
    const double v = bxAPI_tp_get_fro(planner) * feed;
    value = std::isfinite(v) ? static_cast<float>(std::clamp(v, -3.0e38, 3.0e38)) : 0.0f;
  }
  const PackResult result =
      packer_.build(buffer, records_.data(), count, value, numbers_.data(), packetSequence);
  vectorsSent += static_cast<uint64_t>(result.placed);
  if (result.placed < count) {
    const int lost = count - result.placed;
    vectorsDropped += static_cast<uint64_t>(lost);
    if (!overflowReported_) {
      overflowReported_ = true;
      controller_.logError(21018, "motion packet overflow: " + std::to_string(lost) + " of " +
                                      std::to_string(count) +
                                      " vectors did not fit and were lost - the axis will jump. This is a "
                                      "driver bug.");
    }
  }
  if (planner != nullptr) {
    if (BxIO* io = controller_.io()) {
      bxAPI_io_diag_set(io, bxdiag::kMotionVectorsSent, static_cast<double>(vectorsSent));
      bxAPI_io_diag_set(io, bxdiag::kMotionVectorsDropped, static_cast<double>(vectorsDropped));
    }
  }
  int length = result.length;
  length = appendSyncOutputs(buffer, length);

  const int limit = packetBudget(packetBlocks()).blockLimit;
  length = appendLadderExchange(buffer, length, limit);
  length = controller_.ethercat.appendOutputBlocks(buffer, length, limit);

  fillOutputWords(buffer);
  double pct = laserValue(count);
  LaserPwm laser;
  if (laserPwmBlock) {
    fillLaserBlock(laser, pct);
    pct = 0.0;
  }
  fillSpindleCommands(buffer, pct);
  logOutputsAndSpindles(buffer);
  const uint32_t extra = extraPacketFlags_.exchange(0);
  addPacketFlags(buffer, extra);

  if (laserPwmBlock) {
    const int pos = alignUp4(length);
    if (pos + kLaserPwmBlockBytes <= kPacketBytes) {
      encodeLaserPwmBlock(laser, buffer + pos);
      setBlockOffset(buffer, PacketBlock::kLaser, pos);
      length = pos + kLaserPwmBlockBytes;
    }
  }
  std::array<uint8_t, kThcParamsSize> thc{};
  if (controller_.thc.buildThcParams(thc.data())) {
    const int pos = alignUp4(length);
    if (pos + static_cast<int>(thc.size()) <= kPacketBytes) {
      std::memcpy(buffer + pos, thc.data(), thc.size());
      setBlockOffset(buffer, PacketBlock::kThc, pos);
      length = pos + static_cast<int>(thc.size());
    }
  }
  const uint8_t* bytes = buffer;
  if (!layout11_) {
    length = convertToV0Layout(buffer, length, v0Buffer_.data());
    bytes = v0Buffer_.data();
  }
  if (sendPacket(bytes, length, count)) return true;
  // Held back by a disable: the cycles' flags go with the next packet.
  extraPacketFlags_.fetch_or(extra);
  return false;
}

int StreamWorker::appendLadderExchange(uint8_t* buffer, int length, int limit) {
  if (!ladderSync.present()) return length;
  const int pos = alignUp4(length);
  const int room = std::min((limit - pos - 16) / 12, controller_.ethercat.enabled() ? 4 : 16);
  const auto nowMs = static_cast<uint64_t>(clock_.nowNs() / 1'000'000);
  const int bytes = ladderSync.appendExchangeBlock(buffer + pos, room, nowMs);
  if (bytes <= 0) return length;
  setBlockOffset(buffer, PacketBlock::kLadder, pos);
  return pos + bytes;
}

bool StreamWorker::sendPacket(const uint8_t* bytes, int length, int count) {
  bool sent = false;
  if (length >= 1 && count > 0) {
    // Vectors: never after a disable the host has seen return.
    const auto result = controller_.sendMotion(bytes, static_cast<size_t>(length));
    if (result == BxTarvikController::MotionSend::kHeld) {
      sendQueuedSetOutputs(false);
      return false;
    }
    sent = result == BxTarvikController::MotionSend::kSent;
  } else if (length >= 1) {
    sent = controller_.cardSocket().sendTo(bytes, static_cast<size_t>(length), controller_.cardPeer());
  }
  sendQueuedSetOutputs(sent);
  if (!sent) {
    controller_.logError(21001, "motion packet send failed (socket error " +
                                    std::to_string(length >= 1 ? controller_.cardSocket().lastError() : 0) +
                                    ")");
    if (++sendFailures >= 3) controller_.handleOffline("motion packet sends failing");
    return true;
  }
  sendFailures = 0;
  if (count > 0) {
    const int64_t now = clock_.nowNs();
    ledger_.onSent(vectorCounter, count);
    roundTrip_.onSent(vectorCounter, now);
    resendBuffer.push(packetSequence, bytes, length, vectorCounter - static_cast<uint32_t>(count - 1), count,
                      now);
    ++packetSequence;
    ++gcodePackets;
  }
  return true;
}

void StreamWorker::handleResendRequest(uint32_t code) {
  ++resendCount_;
  if (BxIO* io = controller_.io())
    bxAPI_io_diag_set(io, bxdiag::kConnResends, static_cast<double>(resendCount_));
  if (resendCount_ == 1 || resendCount_ == 10 || resendCount_ == 100 || resendCount_ % 1000 == 0) {
    controller_.log().log(kLogWarn, 0,
                          "controller asked for a retransmit (" + std::to_string(resendCount_) +
                              " so far) — packets are being lost between the PC and the controller",
                          true);
  }
  const uint16_t sequence = static_cast<uint16_t>(code & 0xFFFF);
  const int first = resendBuffer.find(sequence);
  if (first >= 0) {
    // The card repeats its request while the gap stays open: one that comes
    // before a round trip (a long one) has passed since the copies went was
    // sent before they could reach it.
    const ResendRing::Entry& e = resendBuffer.at(first);
    if (e.servedPeriod != 0 && clock_.nowNs() - e.sentNs < roundTrip_.longNs()) return;
    resendFrom(first);
    return;
  }
  controller_.log().log(kLogError, static_cast<int>(sequence),
                        "retransmit requested for a packet older than the resend buffer", true);
  // The ring keeps every packet whose vectors the card has not reported run:
  // one it pushed out was run already, and the request is an old one. Where
  // the card reports no vector numbers, a packet pushed out may never have
  // arrived: the card can no longer follow the stream.
  if (!streaming || !resendBuffer.pushedOut(sequence)) return;
  if (ledger_.numbered() &&
      static_cast<int32_t>(resendBuffer.lastVectorPushedOut() - ledger_.executed()) <= 0)
    return;
  stopStream(kStreamLost, "the controller asked again for motion packet " + std::to_string(sequence) +
                              ", which is no longer held: the motion it carried can never reach the "
                              "controller, so the program cannot go on");
}

bool StreamWorker::resendFrom(int first) {
  // The card repeats its request while the gap stays open: what went out
  // again in this period is on its way.
  const uint64_t period = periodNumber_ + 1;
  if (resendBuffer.at(first).servedPeriod == period) return true;
  const int64_t now = clock_.nowNs();
  roundTrip_.onResent();
  for (int i = first; i < resendBuffer.size(); ++i) {
    ResendRing::Entry& e = resendBuffer.at(i);
    if (controller_.sendMotion(e.bytes.data(), static_cast<size_t>(e.length)) ==
        BxTarvikController::MotionSend::kHeld)
      return false;
    e.servedPeriod = period;
    e.sentNs = now;
    ledger_.onResent(e.vectors);
  }
  if (BxIO* io = controller_.io())
    bxAPI_io_diag_set(io, bxdiag::kMotionVectorsResent,
                      static_cast<double>(resentBeforeStream_ + ledger_.resent()));
  return true;
}

void StreamWorker::resendWhatNeverArrived() {
  const int64_t now = clock_.nowNs();
  // The card holds its FIFO's vectors after those it ran, in order: what it
  // was sent beyond them has not arrived.
  const uint32_t through = ledger_.executed() + static_cast<uint32_t>(std::max(ledger_.reportedLevel(), 0));
  if (!streaming || !ledger_.numbered() || !fifoLevelUsable ||
      static_cast<int32_t>(ledger_.sent() - through) <= 0) {
    heldSinceNs_ = 0;
    return;
  }
  // The first packet the card lacks.
  int first = 0;
  while (first < resendBuffer.size() &&
         static_cast<int32_t>(resendBuffer.at(first).lastVector() - through) <= 0)
    ++first;
  // A status shows a packet a round trip after it went at the earliest: until
  // then it is on its way, and the watch on it has not begun.
  const bool onItsWay =
      first < resendBuffer.size() && now - resendBuffer.at(first).sentNs < roundTrip_.longNs();
  const bool moved = heldSinceNs_ == 0 || through != heldThrough_;
  if (moved) lossLogged_ = false;
  if (moved || onItsWay) {
    heldThrough_ = through;
    heldSinceNs_ = now;
    heldSinceSerial_ = statusSerial_;
    return;
  }
  // Statuses that came well after the packets could have shown and still do
  // not show them: a few stream periods, and at least two statuses since.
  const double pollMs = controller_.config().fifoPollMs;
  const auto waitNs = static_cast<int64_t>(std::max(4.0 * pollMs, 40.0) * 1e6);
  if (now - heldSinceNs_ < waitNs || statusSerial_ - heldSinceSerial_ < 2) return;
  if (first < resendBuffer.size()) {
    const ResendRing::Entry& e = resendBuffer.at(first);
    // The machine pauses here: the log says why, once for each loss.
    if (!lossLogged_) {
      lossLogged_ = true;
      controller_.log().log(kLogWarn, static_cast<int>(e.sequence),
                            "motion packets from " + std::to_string(e.sequence) + " (vectors " +
                                std::to_string(through + 1) + " to " + std::to_string(ledger_.sent()) +
                                ") never reached the controller; sent again",
                            true);
    }
    resendFrom(first);
  }
  heldSinceNs_ = now;
  heldSinceSerial_ = statusSerial_;
}

void StreamWorker::stopStream(int code, const std::string& cause) {
  if (!controller_.isArmed() || controller_.hasSafetyFault()) return;
  streaming = false;
  controller_.raiseSafetyFault(code, cause);
}

uint32_t StreamWorker::stoppedMotorMask() const {
  if (!motorStatusSeen) return 0xFFFFFFFFu;
  uint32_t mask = 0;
  for (int m = 0; m < kStatusMotors; ++m)
    if ((motorStatusWord_[static_cast<size_t>(m)] & 0x10u) == 0) mask |= 1u << m;
  return mask;
}

void StreamWorker::waitForStoppedMachine(int count) {
  const BxMotorOutput* last = count > 0 ? &records_[static_cast<size_t>(count - 1)] : nullptr;
  if (last != nullptr) pendingFlags = last->driver_flags;
  if (!streaming) pendingFlags = 0;
  const int64_t now = clock_.nowNs();
  if (streaming && pendingFlags != 0) {
    if (waitStartNs == 0) waitStartNs = now;
    const uint32_t stopped = stoppedMotorMask();
    uint32_t caughtUp = 0xFFFFFFFFu;
    if (motorVectorsSeen) {
      const int n = std::min(packer_.axisCount(), kStatusMotors);
      const uint32_t mask = n >= 20 ? 0xFFFFFu : (1u << n) - 1u;
      uint32_t bits = 0;
      for (int m = 0; m < n; ++m) {
        const auto i = static_cast<size_t>(m);
        const int32_t ahead = static_cast<int32_t>(vectorCounter - static_cast<uint32_t>(cardMotorVector[i]));
        const int32_t past =
            static_cast<int32_t>(static_cast<uint32_t>(cardMotorVector[i]) - lastChangeVector[i]);
        if (ahead >= 0 && past >= 0) bits |= 1u << m;
      }
      if (bits == mask) {
        checkFailPeriods = 0;
        caughtUp = bits | ~mask;
      } else if (++checkFailPeriods > 100) {
        caughtUp = 0xFFFFFFFFu;
      } else {
        caughtUp = bits | ~mask;
      }
    }
    if (last != nullptr) {
      const uint32_t clear = stopped & last->driver_flags & caughtUp;
      if (clear != 0) {
        if (BxTP* planner = controller_.planner()) bx_tp_clear_driver_flags(planner, clear);
        pendingFlags &= ~clear;
      }
    }
    if (pendingFlags != 0 && !waitReported && now - waitStartNs > kWaitReportNs) {
      waitReported = true;
      waitLine = last != nullptr ? last->line : waitLine;
      uint32_t moving = 0, behind = 0;
      for (int m = 0; m < kStatusMotors; ++m) {
        if ((pendingFlags & (1u << m)) == 0) continue;
        if ((stopped & (1u << m)) != 0) {
          behind |= 1u << m;
        } else {
          moving |= 1u << m;
        }
      }
      std::string text = "Line " + std::to_string(waitLine) +
                         " is waiting for the controller to report the machine stopped:";
      if (moving != 0) text += " motor " + motorList(moving) + " still moving";
      if (behind != 0)
        text += std::string(moving != 0 ? ";" : "") + " motor " + motorList(behind) +
                " has not reached the last move";
      text += ". The program goes on as soon as it does; Stop ends it.";
      controller_.logWarn(27007, text);
    }
    return;
  }
  if (waitReported) {
    if (streaming) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(now - waitStartNs) * 1e-9);
      controller_.logInfo(27009, "Line " + std::to_string(waitLine) +
                                     ": the controller reported the machine stopped after " + seconds +
                                     " s; the program goes on.");
    } else {
      controller_.logInfo(27009, "Line " + std::to_string(waitLine) +
                                     ": the wait for the machine to stop was ended (Stop or Disable).");
    }
  }
  checkFailPeriods = 0;
  waitStartNs = 0;
  waitReported = false;
}

void StreamWorker::openCapture() {
  const char* path = std::getenv("BXTARVIK_VECLOG");
  if (path == nullptr || *path == '\0' || capture_ != nullptr) return;
  // Only a regular file: a pipe would hold the stream worker.
  std::FILE* f = bx::platform::RegularFileWriter(path, bx::platform::WriteMode::kAppend).release_as_stream();
  if (f == nullptr) return;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  std::fputs(
      "seq,line,motion,M0,M1,M2,M3,M4,M5,M6,M7,A0,A1,A2,A3,A4,A5,A6,A7,S0,S1,S2,S3,S4,S5,S6,S7,fifo,sys,ms\n",
      f);
  capture_ = f;
  captureBytes_ = 0;
  captureStartNs_ = clock_.nowNs();
}

void StreamWorker::closeCapture() {
  if (capture_ == nullptr) return;
  std::fclose(capture_);
  capture_ = nullptr;
}

void StreamWorker::writeVectorCsv(const BxMotorOutput& record) {
  constexpr int64_t kLimit = 0x3FFFFFFF;
  if (capture_ == nullptr || captureBytes_ > kLimit) return;
  char line[512];
  int n = std::snprintf(line, sizeof line, "%u,%d,%d", vectorCounter, record.line, record.motion_code);
  auto add = [&](const char* format, auto value) {
    if (n >= 0 && n < static_cast<int>(sizeof line))
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), format, value);
  };
  for (int m = 0; m < 8; ++m) add(",%.6f", record.motor[m]);
  for (int m = 0; m < 8; ++m) add(",%.1f", actualPosition_[static_cast<size_t>(m)]);
  for (int m = 0; m < 8; ++m) add(",%X", static_cast<unsigned>(motorStatusWord_[static_cast<size_t>(m)]));
  add(",%d", fifoVectors_);
  add(",%X", statusBits_);
  add(",%lld\n", static_cast<long long>((clock_.nowNs() - captureStartNs_) / 1'000'000));
  if (n < 0) return;
  const size_t length = std::min(static_cast<size_t>(n), sizeof line - 1);
  std::fwrite(line, 1, length, capture_);
  captureBytes_ += static_cast<int64_t>(length);
  if (vectorCounter % 4096 == 0) std::fflush(capture_);
  if (captureBytes_ > kLimit) {
    std::fputs("# capture limit reached - logging stopped for this run\n", capture_);
    std::fflush(capture_);
  }
}

}  // namespace bxtarvik
