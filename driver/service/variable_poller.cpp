/*
 * Reads typed values out of the controller's memory over UDP, either once for a caller or
 * repeatedly for scope channels. Both paths go through the same access check and the same
 * exchange, which sends one request and waits for a value, a refusal or the time-out. The poller
 * thread rebuilds its own channel list from the shared scope state when the generation changes,
 * then reads the most overdue channel and pushes the value into its ring. stop() raises a flag,
 * ends the thread's naps and timer waits, and joins it.
 */
#include "service/variable_poller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace bxtarvik {
namespace {

constexpr uint64_t kWindowLow = 0x80000000ull;
// Exclusive end: the last u32 that fits starts at 0xAFFFFFFC and ends exactly here.
constexpr uint64_t kWindowEnd = 0xB0000000ull;

struct VariableType {
  const char* name;
  uint32_t size;
  uint8_t wire;
};
// Indexed by type number. Signed and unsigned types of one size share a wire code (u32 and i32 are
// both 3), so decoding a reply needs the type as well.
constexpr VariableType kTypes[10] = {{"", 0, 0},      {"u8", 1, 1},    {"i8", 1, 1},  {"u16", 2, 2},
                                     {"i16", 2, 2},   {"u32", 4, 3},   {"i32", 4, 3}, {"i64", 8, 4},
                                     {"float", 4, 5}, {"double", 8, 6}};

// Numbers outside 1..9 land on slot 0, whose size of 0 is what checkVariableAccess takes as an
// unknown type.
const VariableType& typeOf(uint32_t type) { return kTypes[type >= 1 && type <= 9 ? type : 0]; }

}  // namespace

const char* variableTypeName(uint32_t type) { return typeOf(type).name; }
uint32_t variableTypeSize(uint32_t type) { return typeOf(type).size; }
uint8_t variableWireCode(uint32_t type) { return typeOf(type).wire; }

// The whole element has to fit, not just its first byte: a u32 at 0x80000000 with index 3 ends at
// 0x80000010. text may be null; on success it is emptied.
bool checkVariableAccess(uint32_t address, uint32_t type, int32_t index, std::string* text) {
  const auto fail = [text](std::string why) {
    if (text) *text = std::move(why);
    return false;
  };
  const uint32_t size = variableTypeSize(type);
  if (size == 0) return fail("unknown type");
  if (index < 0) return fail("the array index cannot be negative");
  // 64-bit sums: a huge index fails the window instead of wrapping into it.
  const uint64_t end =
      static_cast<uint64_t>(address) + static_cast<uint64_t>(size) * (static_cast<uint64_t>(index) + 1);
  if (address < kWindowLow || end > kWindowEnd)
    return fail("the address is outside the controller's RAM and flash (0x80000000 - 0xAFFFFFFF)");
  // Alignment stops at 4, so an i64 or double may sit on any multiple of 4. Element sizes are
  // multiples of their alignment, so checking the base address covers every index.
  const uint32_t alignment = std::min<uint32_t>(size, 4);
  if (size >= 2 && address % alignment != 0) {
    return fail(std::string("the address is not aligned for ") + variableTypeName(type) +
                " (it must be a multiple of " + std::to_string(alignment) + ")");
  }
  if (text) text->clear();
  return true;
}

std::string variableErrorText(int code) {
  switch (code) {
    case -2:
      return "no answer from the controller";
    case -3:
      return "could not send to the controller";
    case 315:
      return "refused: not in this firmware's RAM - is the map from this build?";
    case 155:
      return "refused: the address is not aligned for this type";
    default:
      return "refused by the controller (error " + std::to_string(code) + ")";
  }
}

// A rate of 0 gives 50 reads a second (a 20 ms period), and 500 is cut to 200 (5 ms). The result
// is never 0, so the poller can divide by it.
int effectivePollRate(int32_t rate) { return rate <= 0 ? 50 : std::min(rate, 200); }

void encodeReadVariable(uint8_t* out, uint32_t address, uint32_t type, int32_t index) {
  encodeReadVariableRequest(out, address, index, variableWireCode(type));
}

bool exchangeReadVariable(UdpSocket& socket, const std::string& cardAddress, uint16_t port, uint32_t address,
                          uint32_t type, int32_t index, int timeoutMs, double* value, int* code,
                          bx::platform::Clock& clock, const std::atomic<bool>* stop) {
  // Datagrams left from an earlier exchange go first, or an old answer could be taken for this
  // one.
  socket.drain();
  uint8_t request[kReadVariableBytes];
  encodeReadVariable(request, address, type, index);
  if (!socket.sendTo(request, sizeof request, cardAddress, port)) {
    *code = -3;
    return false;
  }
  const int64_t deadline = clock.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  uint8_t reply[kMaxDatagram];
  // The stop is looked at between receive slices: on a clock that stands
  // still the time-out never comes.
  for (;;) {
    if (stop != nullptr && stop->load()) break;
    const int64_t left = deadline - clock.nowNs();
    if (left <= 0) break;
    UdpPeer from;
    // Rounded up to whole milliseconds: with 1 ns left the wait is 1 ms, not 0, which avoids a
    // busy loop just before the deadline.
    const int n = socket.recvFrom(reply, sizeof reply, static_cast<int>((left + 999'999) / 1'000'000), &from);
    if (n <= 0) continue;
    // Only the card answers a variable read.
    if (from.address_text() != cardAddress || from.port != port) continue;
    // 1 is a value and -1 a refusal with its code filled in; anything else is skipped and the wait
    // goes on until the same deadline.
    const int decoded = decodeReadVariableReply(reply, static_cast<size_t>(n), type, value, code);
    if (decoded == 1) return true;
    if (decoded == -1) return false;
  }
  *code = -2;
  return false;
}

// Blocks the caller for up to timeoutMs, as no stop flag is passed. Its own socket keeps its
// answer apart from those the poller is waiting for.
bool readControllerVariable(const std::string& cardAddress, uint16_t port, uint32_t address, uint32_t type,
                            int32_t index, double* value, std::string* text, int timeoutMs,
                            bx::platform::Clock& clock) {
  if (cardAddress.empty()) {
    *text = "the controller's address is not known yet";
    return false;
  }
  if (!checkVariableAccess(address, type, index, text)) return false;
  UdpSocket socket;
  if (!socket.open("", 0)) {
    *text = "could not open a socket";
    return false;
  }
  int code = 0;
  const bool ok =
      exchangeReadVariable(socket, cardAddress, port, address, type, index, timeoutMs, value, &code, clock);
  socket.close();
  *text = ok ? std::string() : variableErrorText(code);
  return ok;
}

VariablePoller::VariablePoller(std::shared_ptr<ScopeShared> shared)
    : shared_(std::move(shared)), timer_(shared_->clock) {
  thread_ = std::thread([this] { run(); });
}

void VariablePoller::stop() {
  // Checked before anything changes, since a thread that joins itself would never return.
  if (thread_.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  {
    // The flag is set under the nap's mutex so that it cannot slip in between nap() testing it and
    // going to sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> guard(napMutex_);
    stop_ = true;
  }
  napWake_.notify_all();
  timer_.stop();
  // The destructor calls stop() again after an explicit one; by then there is nothing left to
  // join.
  if (thread_.joinable()) thread_.join();
}

void VariablePoller::nap(bx::platform::Clock& clock, int ms) {
  std::unique_lock<std::mutex> lock(napMutex_);
  clock.waitForMs(napWake_, lock, ms, [this] { return stop_.load(); });
}

void VariablePoller::run() {
  struct Entry {
    int32_t channel = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    int32_t index = 0;
    double periodMs = 20.0;
    uint64_t nextDue = 0;
    bool disabled = false;
    bool first = true;
    bool errorShown = false;
    uint64_t windowStart = 0;
    uint32_t windowSamples = 0;
  };
  ScopeShared& shared = *shared_;
  std::vector<Entry> entries;
  entries.reserve(kScopeChannels);
  std::string cardAddress;
  uint16_t cardPort = 0;
  // Wider than the 32-bit generation, so -1 matches none of its values and the first pass always
  // builds the list.
  int64_t generationSeen = -1;
  uint64_t lastRead = 0;
  UdpSocket socket;
  timer_.start(1.0);
  while (!stop_.load()) {
    const uint32_t generation = shared.generation.load();
    if (static_cast<int64_t>(generation) != generationSeen) {
      std::lock_guard<std::mutex> guard(shared.lock);
      entries.clear();
      for (int c = 0; c < shared.channelCount && c < kScopeChannels; ++c) {
        const ScopeChannelDescriptor& d = shared.descriptors[c];
        if (d.kind != 4) continue;
        Entry e;
        e.channel = c;
        e.address = d.address;
        e.type = d.type;
        e.index = d.index;
        e.periodMs = 1000.0 / effectivePollRate(d.rateHz);
        std::string why;
        if (!checkVariableAccess(d.address, d.type, d.index, &why)) {
          // A channel that fails the check stays in the list but is never picked; its text tells
          // the user why.
          e.disabled = true;
          std::memset(shared.channelTexts[c], 0, sizeof shared.channelTexts[c]);
          std::strncpy(shared.channelTexts[c], why.c_str(), sizeof shared.channelTexts[c] - 1);
          shared.channels[c].valid = 0;
        }
        entries.push_back(e);
      }
      cardAddress = shared.cardAddress;
      cardPort = shared.cardPort;
      generationSeen = generation;
    }
    const uint64_t now = shared.nowMs();
    Entry* pick = nullptr;
    for (Entry& e : entries) {
      if (e.disabled || shared.channels[e.channel].cardServed.load() != 0) continue;
      // New entries are all due at 0, and the strict comparison lets the lowest channel win a tie.
      if (pick == nullptr || e.nextDue < pick->nextDue) pick = &e;
    }
    if (pick == nullptr || cardAddress.empty() || !shared.alive.load() || shared.online.load() == 0 ||
        !shared.requestActive(now)) {
      nap(shared.clock, 20);
      continue;
    }
    if (!socket.isOpen() && !socket.open("", 0)) {
      nap(shared.clock, 200);
      continue;
    }
    // The 3 ms count from the end of the last read, whichever channel it was for, so they bound
    // the total load on the card.
    if (std::max(pick->nextDue, lastRead + 3) > now) {
      timer_.wait();
      continue;
    }
    double value = 0.0;
    int code = 0;
    const bool ok = exchangeReadVariable(socket, cardAddress, cardPort, pick->address, pick->type,
                                         pick->index, 20, &value, &code, shared.clock, &stop_);
    if (!ok && stop_.load()) break;  // a read cut short by the stop is no time-out
    // The answer may still come: on a new socket, opened while the old one
    // still holds its port, it cannot pass for the next variable's value or
    // refusal. Without a new one the loop opens one when it next reads.
    if (!ok && code == -2) {
      UdpSocket fresh;
      if (fresh.open("", 0)) {
        socket = std::move(fresh);
      } else {
        socket.close();
      }
    }
    const uint64_t t = shared.nowMs();
    lastRead = t;
    // On time, the schedule keeps its grid: due at 1000 with a 20 ms period and read at 1004, the
    // next is due at 1020. Read at 1050 it becomes 1050, so missed reads are dropped instead of
    // made up in a burst.
    pick->nextDue = std::max(t, pick->nextDue + static_cast<uint64_t>(std::llround(pick->periodMs)));
    ChannelRing& ring = shared.channels[pick->channel];
    // The card may have taken the channel over during the exchange; the polled result is then
    // discarded.
    if (ring.cardServed.load() != 0) continue;
    if (ok) {
      // The first sample after a rebuild is flagged 1, and the generation is cut to its low 16
      // bits.
      ring.ring.push(ScopeChannelSample{static_cast<uint32_t>(t), static_cast<uint16_t>(pick->first ? 1 : 0),
                                        static_cast<uint16_t>(generationSeen), value});
      pick->first = false;
      ring.reads.fetch_add(1);
      ring.lastValue = value;
      // A value clears the text of an earlier time-out too, not only of a refusal.
      if (ring.valid.exchange(1) == 0 || pick->errorShown) setScopeChannelText(shared, pick->channel, "");
      pick->errorShown = false;
      if (pick->windowStart == 0) pick->windowStart = t;
      ++pick->windowSamples;
      // The rate is refreshed about once a second from the real span: 50 samples over 1004 ms give
      // 49.8.
      if (t - pick->windowStart >= 1000) {
        ring.rate = pick->windowSamples * 1000.0 / static_cast<double>(t - pick->windowStart);
        pick->windowStart = t;
        pick->windowSamples = 0;
      }
    } else {
      // Code and text before the count: a reader that sees the count sees why.
      ring.lastError = code;
      setScopeChannelText(shared, pick->channel, variableErrorText(code).c_str());
      ring.errors.fetch_add(1);
      pick->errorShown = true;
      // A refusal stands until the channel set changes; silence may pass.
      if (code > 0) {
        pick->disabled = true;
        ring.valid = 0;
      }
    }
  }
  socket.close();
}

}  // namespace bxtarvik
