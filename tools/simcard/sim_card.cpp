/*
 * Runs a card core in real time on UDP sockets. One worker thread sleeps until a datagram arrives
 * or the next tick or delayed datagram is due, then takes in datagrams, releases what is due and
 * catches up on ticks. Arriving datagrams pass the link rules before they reach the card, and the
 * card's own sends come back through an outbox and pass them on the way out. Callers inject faults
 * and observe under the same mutex the worker holds during a pass, and the end of a pass wakes
 * those waiting for a condition. The sockets and the time origin are set before the worker starts,
 * and it is joined before they close.
 */
#include "sim_card.h"

#include <algorithm>
#include <cmath>

#include "pace_report.h"
#include "platform/clock.h"
#include "wire.h"

namespace bx::simcard {

namespace {
constexpr int64_t kIdleWakeNs = 20'000'000;  // without a session nothing runs per tick
constexpr size_t kReceiveBuffer = 2048;      // larger than any legal datagram, to see oversize ones
constexpr int64_t kLateTickNs = 1'000'000;
constexpr size_t kLateRunsKept = 4096;
}  // namespace

// Leads the card's sends back into transmit. Card code run by the worker or through modify already
// holds mutex_, so neither this class nor transmit may lock it again.
class SimCard::SocketOutbox : public Outbox {
 public:
  explicit SocketOutbox(SimCard* owner) : owner_(owner) {}
  void send(const platform::UdpPeer& to, const uint8_t* data, size_t size) override {
    owner_->transmit(to, data, size);
  }

 private:
  SimCard* owner_;
};

// outbox_ is declared before card_, so it exists when its raw pointer is handed over and is
// destroyed after the card.
SimCard::SimCard(const SimCardConfig& config)
    : outbox_(std::make_unique<SocketOutbox>(this)),
      card_(std::make_unique<CardCore>(config, outbox_.get())) {
  register_all_areas(*card_);
  // Rounded to whole nanoseconds: 3000 Hz gives 333333. The minimum of 1 keeps due times
  // advancing; with 0 the catch-up loop in run_due_ticks would never end.
  tick_ns_ = std::max<int64_t>(1, std::llround(1e9 / config.servo_hz));
}

// Stopping here also joins the worker; destroying a std::thread that is still joinable ends the
// program.
SimCard::~SimCard() { stop(); }

bool SimCard::start(const std::string& address, uint16_t port) {
  if (running()) return true;
  if (!socket_.open(address, port, {.reuse_address = port == kCardPort})) {
    error_ = "the simulated card cannot bind " + address + ":" + std::to_string(port) + " (" +
             socket_.last_error_text() + ")";
    return false;
  }
  // Read back from the socket, because with port 0 the system picks the port.
  self_ = socket_.local();
  socket_.last_arrival_ns();  // switches the kernel's arrival stamps on
  // Broadcasts reach only wildcard-bound sockets: a card on the standard port
  // at an address of its own listens there too, for IDENTIFY.
  const bool own_address = !address.empty() && address.rfind("127.", 0) != 0;
  if (port == kCardPort && own_address) {
    if (!broadcast_socket_.open("", kCardPort, {.reuse_address = true})) {
      error_ = "the simulated card cannot listen for broadcasts on port 62095 (" +
               broadcast_socket_.last_error_text() + ")";
      // Gives the first socket back, so a failed start leaves no port bound.
      socket_.close();
      return false;
    }
    broadcast_socket_.last_arrival_ns();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    card_->set_self(self_);
  }
  // Origin of the worker's times, set before the thread starts because the worker reads it without
  // a lock.
  start_ns_ = platform::monotonic_ns();
  stop_.store(false);
  worker_ = std::thread([this] { run(); });
  return true;
}

// The worker is joined before its sockets close, so it cannot use a closed one. mutex_ is taken
// only after the join, since the worker needs it to finish its pass. For the same reason a
// callback running under the lock must not call this. A second call finds nothing to join.
void SimCard::stop() {
  stop_.store(true);
  if (worker_.joinable()) worker_.join();
  socket_.close();
  broadcast_socket_.close();
  std::lock_guard<std::mutex> lock(mutex_);
  other_port_.close();
}

int64_t SimCard::since_start_ns() const { return platform::monotonic_ns() - start_ns_; }

void SimCard::run() {
  platform::UdpSocket* sockets[2] = {&socket_, &broadcast_socket_};
  bool ready[2] = {false, false};
  while (!stop_.load()) {
    int64_t wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = next_wake_ns(since_start_ns());
    }
    // The mutex is free during this wait, which lets callers in. Their changes do not cut it
    // short; the 20 ms cap in next_wake_ns bounds how long they go unseen by the worker.
    platform::UdpSocket::wait_any_until(sockets, ready, 2, start_ns_ + wake);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < 2; ++i)
        if (ready[i]) receive_from(*sockets[i]);
      // Arrivals went in first, so the ticks below already see them. The second release takes a
      // fresh time, to catch what fell due while the ticks ran, including delayed sends of those
      // ticks.
      const int64_t now = since_start_ns();
      release_pending(now);
      run_due_ticks(now);
      release_pending(since_start_ns());
      ++passes_;
      timing_.worker_cpu_ns = platform::thread_cpu_ns();
    }
    // Notified after the mutex is released, so a woken waiter can take it at once.
    changed_.notify_all();
  }
}

// With a session and 1 ms ticks, a card at tick 41 wakes at 42 ms, or earlier if a delayed
// datagram is due. pending_ is sorted by release time, so its first entry is the earliest. The
// result can lie in the past when ticks are overdue.
int64_t SimCard::next_wake_ns(int64_t now_ns) const {
  int64_t wake = card_->state().session.active ? (card_->tick() + 1) * tick_ns_ : now_ns + kIdleWakeNs;
  wake = std::min(wake, now_ns + kIdleWakeNs);
  if (!pending_.empty()) wake = std::min(wake, pending_.begin()->first);
  return wake;
}

// Empties the socket, asking the link rules once per datagram. Runs with mutex_ held.
void SimCard::receive_from(platform::UdpSocket& socket) {
  uint8_t buffer[kReceiveBuffer];
  for (;;) {
    platform::UdpPeer from;
    const int n = socket.try_recv_from(buffer, sizeof(buffer), &from);
    if (n == platform::UdpSocket::kTimedOut) return;
    if (n < 0) {
      card_->violation("a datagram longer than " + std::to_string(kReceiveBuffer) + " bytes");
      continue;
    }
    const size_t size = static_cast<size_t>(n);
    // Too short to carry an id: the rules see it as id 0.
    const uint16_t id = size >= 8 ? static_cast<uint16_t>(get_u32(buffer + 4) & 0xFFFF) : 0;
    const LinkDecision fate = link_.decide(Direction::kToCard, id, motion_sequence_of(buffer, size));
    if (fate.drop) continue;
    const int64_t arrival = socket.last_arrival_ns();
    const int64_t now = since_start_ns();
    // Turns the arrival stamp into time since the start, never later than now: start 1000, stamp
    // 1500 and now 700 give 500. A stamp not after the start falls back to now.
    const int64_t arrived = arrival > start_ns_ ? std::min(arrival - start_ns_, now) : now;
    if (fate.hold_rule >= 0) {
      // The one its rule held before goes in now, and this one waits instead.
      auto [held, fresh] = held_until_next_.try_emplace(fate.hold_rule);
      // Each rule has one slot. If it holds A, B and C in turn, A is stored, B's arrival delivers
      // A, and C's delivers B. The old bytes are delivered before the slot is overwritten.
      if (!fresh) deliver(held->second.bytes.data(), held->second.bytes.size(), held->second.peer, now);
      held->second = Pending{Direction::kToCard, from, std::vector<uint8_t>(buffer, buffer + size)};
      continue;
    }
    // A delayed copy owns its bytes, because the buffer is reused for the next datagram. Its delay
    // counts from now, not from the arrival stamp.
    for (int copy = 0; copy < fate.copies; ++copy) {
      if (fate.delay_ns > 0) {
        pending_.emplace(now + fate.delay_ns,
                         Pending{Direction::kToCard, from, std::vector<uint8_t>(buffer, buffer + size)});
      } else {
        deliver(buffer, size, from, now, arrived);
      }
    }
  }
}

// The datagram points into the caller's bytes without copying them, so they must stay valid
// throughout the call. Held and delayed datagrams come without a stamp and pass the default of -1.
void SimCard::deliver(const uint8_t* data, size_t size, const platform::UdpPeer& from, int64_t now_ns,
                      int64_t arrived_ns) {
  // Only recorded: a datagram of 1401 to 2048 bytes still goes on to the card.
  if (size > kMaxDatagram) card_->violation("a datagram longer than 1400 bytes");
  Datagram d;
  d.data = data;
  d.size = size;
  d.from = from;
  d.arrived_ns = arrived_ns;
  card_->receive(d, now_ns);
}

// The muted check comes first, so a muted card's sends never reach the link rules.
void SimCard::transmit(const platform::UdpPeer& to, const uint8_t* data, size_t size) {
  if (muted_) return;
  const uint16_t id = size >= 8 ? static_cast<uint16_t>(get_u32(data + 4) & 0xFFFF) : 0;
  const LinkDecision fate = link_.decide(Direction::kFromCard, id, -1);
  if (fate.drop) return;
  for (int copy = 0; copy < fate.copies; ++copy) {
    if (fate.delay_ns > 0) {
      pending_.emplace(since_start_ns() + fate.delay_ns,
                       Pending{Direction::kFromCard, to, std::vector<uint8_t>(data, data + size)});
    } else {
      socket_.send_to(data, size, to);
    }
  }
}

// Each entry leaves pending_ before it is handled, because delivering it can make the card answer
// and transmit add new entries. An outgoing datagram that falls due while the card is muted is
// discarded.
void SimCard::release_pending(int64_t now_ns) {
  while (!pending_.empty() && pending_.begin()->first <= now_ns) {
    const Pending p = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    if (p.direction == Direction::kToCard) {
      deliver(p.bytes.data(), p.bytes.size(), p.peer, now_ns);
    } else if (!muted_) {
      socket_.send_to(p.bytes.data(), p.bytes.size(), p.peer);
    }
  }
}

void SimCard::run_due_ticks(int64_t now_ns) {
  // Every elapsed tick runs, however late the worker woke, so the card's
  // motion stays consistent in slow (sanitizer) builds. While it catches up,
  // it takes in what came meanwhile before each tick: a stall of its own
  // must not look to the card like silence from the host.
  for (int64_t due = (card_->tick() + 1) * tick_ns_; due <= now_ns; due = (card_->tick() + 1) * tick_ns_) {
    // True only if the following tick is overdue as well. With 1 ms ticks, the card at tick 10 and
    // now at 13.2 ms, ticks 11 and 12 read the sockets first and tick 13 does not.
    if (due + tick_ns_ <= now_ns) {
      receive_from(socket_);
      if (broadcast_socket_.is_open()) receive_from(broadcast_socket_);
    }
    card_->set_clock_ns(platform::monotonic_ns());
    // Has to advance tick(), since the loop computes the next due time from it.
    card_->run_tick();
    // Measured after the tick, so its own running time is included.
    const int64_t late = since_start_ns() - due;
    ++timing_.ticks;
    timing_.max_late_ns = std::max(timing_.max_late_ns, late);
    if (late <= kLateTickNs) continue;
    ++timing_.late_over_1ms;
    const int64_t tick = card_->tick();
    // Neighbouring late ticks merge into one run: 50, 51 and 53 become 50 to 51 and 53 alone.
    if (!late_ticks_.empty() && late_ticks_.back().last_tick == tick - 1) {
      late_ticks_.back().last_tick = tick;
      late_ticks_.back().max_late_ns = std::max(late_ticks_.back().max_late_ns, late);
      continue;
    }
    if (late_ticks_.size() >= kLateRunsKept) late_ticks_.pop_front();
    late_ticks_.push_back(LateTicks{tick, tick, late});
  }
}

// --- injections ---

void SimCard::modify(const std::function<void(CardCore&)>& f) {
  {
    // f must not call a SimCard function that locks, because std::mutex is not recursive. The
    // notification afterwards lets wait_until check again without a worker pass.
    std::lock_guard<std::mutex> lock(mutex_);
    f(*card_);
  }
  changed_.notify_all();
}

void SimCard::set_estop(bool on) {
  modify([on](CardCore& c) { c.state().estop = on; });
}
void SimCard::set_keylock(bool on) {
  modify([on](CardCore& c) { c.state().keylock = on; });
}
// The 96 inputs lie in 32-bit words: input 37 is bit 5 of word 1. Other numbers are ignored.
void SimCard::set_input(int n, bool on) {
  if (n < 0 || n >= 96) return;
  modify([n, on](CardCore& c) {
    uint32_t& word = c.state().inputs[static_cast<size_t>(n / 32)];
    const uint32_t bit = 1u << (n % 32);
    word = on ? (word | bit) : (word & ~bit);
  });
}
void SimCard::set_analog_input(int channel, int millivolts) {
  if (channel < 0 || channel >= kMaxAnalogIn) return;
  modify([=](CardCore& c) { c.state().analog_in_mv[static_cast<size_t>(channel)] = millivolts; });
}
void SimCard::set_muted(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  muted_ = on;
}
// Link rules and muting survive the reboot.
void SimCard::reboot() {
  modify([this](CardCore& c) {
    c.reboot();
    // The datagrams in flight are lost with the power, held ones too.
    pending_.clear();
    held_until_next_.clear();
  });
}
// The bits add to those already latched, and an extended code of 0 leaves the earlier one in
// place.
void SimCard::inject_fault(uint32_t bits, uint16_t extended_code, bool disarm) {
  modify([=](CardCore& c) {
    c.state().latched_faults |= bits;
    if (extended_code != 0) c.state().extended_error = extended_code;
    if (disarm && c.state().drive_on) c.disarm();
  });
}
void SimCard::set_motor_status_bits(int motor, uint16_t bits) {
  if (motor < 0 || motor >= kMaxMotors) return;
  modify([=](CardCore& c) { c.state().motors[static_cast<size_t>(motor)].forced_status = bits; });
}
void SimCard::inject_bad_position(int motor, double value, int reports) {
  if (motor < 0 || motor >= kMaxMotors) return;
  modify([=](CardCore& c) {
    MotorState& m = c.state().motors[static_cast<size_t>(motor)];
    m.bad_position = value;
    m.bad_position_reports = reports;
  });
}
void SimCard::set_reported_fifo_level(std::optional<int32_t> vectors) {
  modify([=](CardCore& c) { c.state().overrides.fifo_level = vectors; });
}
void SimCard::set_reported_status_bytes(int bytes) {
  modify([=](CardCore& c) { c.state().overrides.status_bytes = bytes; });
}
void SimCard::set_reported_command_level(int level) {
  modify([=](CardCore& c) { c.state().overrides.command_level = level; });
}
void SimCard::set_reported_capacity(int capacity) {
  modify([=](CardCore& c) { c.state().overrides.command_capacity = capacity; });
}
// Both masks are replaced, not added to, so 0 and 0 leaves no bits overridden.
void SimCard::set_status_bits(uint32_t set, uint32_t clear) {
  modify([=](CardCore& c) {
    c.state().overrides.status_set = set;
    c.state().overrides.status_clear = clear;
  });
}
void SimCard::inject_answer(uint16_t id, bool refuse, uint32_t code, int count) {
  modify([=](CardCore& c) { c.inject_answer(id, refuse, code, count); });
}
void SimCard::add_link_rule(const LinkRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.add(rule);
}
void SimCard::set_link_seed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.set_seed(seed);
}
// Datagrams that are merely delayed keep their release times; release_delayed is what hurries
// those.
void SimCard::clear_link_rules() {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.clear();
  // What a rule still holds goes in at the worker's next pass.
  for (auto& [rule, p] : held_until_next_) pending_.emplace(since_start_ns(), std::move(p));
  held_until_next_.clear();
}
void SimCard::release_delayed() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = since_start_ns();
  std::multimap<int64_t, Pending> due;
  // In the order they would have gone; equal times keep their order.
  for (auto& [at, p] : pending_) due.emplace(std::min(at, now), std::move(p));
  // The map is rebuilt because its keys cannot be changed in place. With now at 7, release times 5
  // and 9 become 5 and 7.
  pending_.swap(due);
}
// Adds to the rules already set, so repeated calls pile up until clear_link_rules. A fraction of 0
// adds no rule for its direction.
void SimCard::set_loss(double to_card, double from_card, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.set_seed(seed);
  LinkRule rule;
  rule.kind = LinkRule::Kind::kLoss;
  if (to_card > 0) {
    rule.direction = Direction::kToCard;
    rule.probability = to_card;
    link_.add(rule);
  }
  if (from_card > 0) {
    rule.direction = Direction::kFromCard;
    rule.probability = from_card;
    link_.add(rule);
  }
}
void SimCard::set_other_key(bool on) {
  modify([on](CardCore& c) { c.state().overrides.other_key = on; });
}
// Each trouble has its own flag, so several can be on together and be lifted one by one.
void SimCard::set_spindle_trouble(int spindle, SpindleTrouble trouble, bool on) {
  if (spindle < 0 || spindle >= kMaxSpindles) return;
  modify([=](CardCore& c) {
    SpindleRun& run = c.state().motion.spindle[static_cast<size_t>(spindle)];
    switch (trouble) {
      case SpindleTrouble::kStall:
        run.stall = on;
        break;
      case SpindleTrouble::kNoEncoder:
        run.no_encoder = on;
        break;
      case SpindleTrouble::kNoIndex:
        run.no_index = on;
        break;
    }
  });
}
void SimCard::set_home_switch(int motor, std::optional<double> counts) {
  if (motor < 0 || motor >= kMaxMotors) return;
  modify([=](CardCore& c) { c.state().home_switch[static_cast<size_t>(motor)] = counts; });
}
void SimCard::set_probe_surface(int motor, std::optional<double> counts) {
  if (motor < 0 || motor >= kMaxMotors) return;
  modify([=](CardCore& c) { c.state().cycles.probe.surface[static_cast<size_t>(motor)] = counts; });
}
// tick_ns_ was worked out in the constructor and is not renewed here, so changing servo_hz does
// not change the worker's pace.
void SimCard::update_config(const std::function<void(SimCardConfig&)>& change) {
  modify([&](CardCore& c) { change(c.config()); });
}
void SimCard::send_card_message(const std::string& text) {
  modify([&](CardCore& c) { c.send_card_message(text); });
}

// Goes straight to the socket, past the link rules and muting. The extra socket opens on first use
// at a port the system picks and stays open until stop.
bool SimCard::send_from_other_port(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Session& s = card_->state().session;
  if (!s.active) return false;
  if (!other_port_.is_open() && !other_port_.open(self_.address_text(), 0)) return false;
  return other_port_.send_to(bytes.data(), bytes.size(), s.host);
}

// --- observation ---

void SimCard::inspect(const std::function<void(const CardCore&)>& f) const {
  std::lock_guard<std::mutex> lock(mutex_);
  f(*card_);
}

// pred runs with the mutex held and is checked once before waiting, so a condition that already
// holds returns at once. After a timeout the result is pred's last answer.
bool SimCard::wait_until(const std::function<bool(const CardCore&)>& pred, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(*card_); });
}

CardCounters SimCard::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_->counters();
}
LinkCounters SimCard::link_counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_.counters();
}
std::vector<uint64_t> SimCard::dropped_numbers(Direction d) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_.dropped_numbers(d);
}
TickTiming SimCard::tick_timing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  TickTiming t = timing_;
  // Computed at the call; the other figures date from the worker's passes.
  t.running_ns = since_start_ns();
  return t;
}
std::vector<LateTicks> SimCard::late_ticks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<LateTicks>(late_ticks_.begin(), late_ticks_.end());
}
DryRuns SimCard::dry_runs(int64_t period_ns, int64_t held_up_ns) const {
  // One lock: each underrun's tick and the worker's lateness as it ran it.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<LateTicks> late(late_ticks_.begin(), late_ticks_.end());
  const MotionState& m = card_->state().motion;
  DryRuns d;
  d.all = m.counters.underruns;
  // Turns a tick number into time since the start: tick 2000 at 1 ms per tick is 2,000,000,000 ns.
  const double tick_ns = card_->seconds_per_tick() * 1e9;
  for (const int64_t tick : m.underrun_ticks)
    d.while_held_up += held_up_before(*card_, late, static_cast<int64_t>(static_cast<double>(tick) * tick_ns),
                                      period_ns, held_up_ns);
  return d;
}
SimCardConfig SimCard::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_->config();
}

}  // namespace bx::simcard
