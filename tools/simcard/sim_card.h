#pragma once
// A simulated motion card on real sockets: the host's test peer. It binds an
// address and port (127.0.0.1 and a port the system picks, for tests in one
// process), answers the host's messages, runs its servo ticks on a worker
// thread of its own and sends its status to the session's host. On port
// 62095 at an address other than loopback (inside a network namespace) it
// also listens on 0.0.0.0:62095, where broadcast IDENTIFY requests arrive,
// and answers everything from its own address.
//
// Every public function may be called from any thread; the worker and the
// callers share one mutex around the card.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card_core.h"
#include "link_faults.h"
#include "platform/udp_socket.h"
#include "sim_config.h"

namespace bx::simcard {

// How punctually the worker ran the servo ticks.
struct TickTiming {
  uint64_t ticks = 0;
  int64_t max_late_ns = 0;     // the latest any tick ran after its due time
  uint64_t late_over_1ms = 0;  // ticks that ran more than 1 ms late
  int64_t worker_cpu_ns = 0;   // CPU time of the card's worker thread
  int64_t running_ns = 0;      // since the card started
};

// Consecutive servo ticks the worker ran more than 1 ms after their due time
// (a busy machine held it up): a card that catches up runs them back to back.
struct LateTicks {
  int64_t first_tick = 0;
  int64_t last_tick = 0;
  int64_t max_late_ns = 0;
};

// The card's FIFO underruns, and of them those at moments its worker or the
// host was held up (held_up_before in pace_report.h).
struct DryRuns {
  uint64_t all = 0;
  uint64_t while_held_up = 0;
};

// What the card reports to the host as late motion: a hold-up that eats the
// stream's margin at the servo rates whose FIFO holds that long.
constexpr int64_t kLateMotionNs = 50'000'000;

class SimCard {
 public:
  explicit SimCard(const SimCardConfig& config = {});
  ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  // Binds and starts the worker. False with error() naming the cause.
  bool start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  void stop();
  bool running() const { return worker_.joinable(); }
  const std::string& error() const { return error_; }
  uint16_t port() const { return self_.port; }
  std::string address() const { return self_.address_text(); }

  // --- injections ---
  void set_estop(bool on);
  void set_keylock(bool on);
  void set_input(int n, bool on);
  void set_analog_input(int channel, int millivolts);
  void set_muted(bool on);  // the card sends nothing (it still listens)
  void reboot();            // session, drive and downloaded records gone
  // Latches fault-cause bits (0x00100000 and above) and the extended code until
  // the next arm; with disarm the card also drops its drive.
  void inject_fault(uint32_t bits, uint16_t extended_code, bool disarm);
  void set_motor_status_bits(int motor, uint16_t bits);
  // The next `reports` status reports carry value as the motor's actual position.
  void inject_bad_position(int motor, double value, int reports);
  // Reported values in place of the real ones; -1 gives the real one back.
  // The FIFO level may be any value, negative ones included (a card gone
  // wrong); none gives the real one back.
  void set_reported_fifo_level(std::optional<int32_t> vectors);
  void set_reported_command_level(int level);
  // SYSTEM_STATUS cut to this many bytes (224 whole; 200 an older firmware's,
  // without the number of the vector executed).
  void set_reported_status_bytes(int bytes);
  void set_reported_capacity(int capacity);
  void set_status_bits(uint32_t set, uint32_t clear);
  // Refuse (with code) or ignore message id; count < 0 always, 0 removes the rule.
  void inject_answer(uint16_t id, bool refuse, uint32_t code, int count);
  void add_link_rule(const LinkRule& rule);
  void set_link_seed(uint64_t seed);
  void clear_link_rules();
  // Every datagram a delay still holds back, in either direction, goes on its
  // way at the worker's next pass: a test decides when a late one arrives.
  void release_delayed();
  // Seeded loss in both directions (fractions 0..1).
  void set_loss(double to_card, double from_card, uint64_t seed);
  void set_other_key(bool on);
  enum class SpindleTrouble { kStall, kNoEncoder, kNoIndex };
  void set_spindle_trouble(int spindle, SpindleTrouble trouble, bool on);
  // Where a motor's home switch is, and a surface its probe touches (counts); nullopt removes it.
  void set_home_switch(int motor, std::optional<double> counts);
  void set_probe_surface(int motor, std::optional<double> counts);
  // Changes the card's identity (board, firmware, serial, bootloader, ...).
  void update_config(const std::function<void(SimCardConfig&)>& change);
  void send_card_message(const std::string& text);
  // Sends bytes to the session's host from another port of the card's address.
  bool send_from_other_port(const std::vector<uint8_t>& bytes);

  // --- observation ---
  // Runs f on the card under the lock (never keep references past the call).
  void inspect(const std::function<void(const CardCore&)>& f) const;
  // Changes the card under the lock.
  void modify(const std::function<void(CardCore&)>& f);
  // Waits until pred holds (checked after every worker pass), at most timeout_ms.
  bool wait_until(const std::function<bool(const CardCore&)>& pred, int timeout_ms) const;
  CardCounters counters() const;
  LinkCounters link_counters() const;
  std::vector<uint64_t> dropped_numbers(Direction d) const;
  TickTiming tick_timing() const;
  // The newest runs of late ticks, oldest first.
  std::vector<LateTicks> late_ticks() const;
  // The underruns so far judged against the host's stream period; one older
  // than the card keeps the tick of counts as not held up.
  DryRuns dry_runs(int64_t period_ns, int64_t held_up_ns = kLateMotionNs) const;
  SimCardConfig config() const;

 private:
  class SocketOutbox;
  struct Pending {
    Direction direction;
    platform::UdpPeer peer;  // sender (to card) or destination (from card)
    std::vector<uint8_t> bytes;
  };

  void run();
  void receive_from(platform::UdpSocket& socket);
  void deliver(const uint8_t* data, size_t size, const platform::UdpPeer& from, int64_t now_ns,
               int64_t arrived_ns = -1);
  void transmit(const platform::UdpPeer& to, const uint8_t* data, size_t size);
  void release_pending(int64_t now_ns);
  void run_due_ticks(int64_t now_ns);
  int64_t next_wake_ns(int64_t now_ns) const;
  int64_t since_start_ns() const;

  // Lock order: mutex_ only; the worker holds it for each pass and callers for each call.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<SocketOutbox> outbox_;
  std::unique_ptr<CardCore> card_;           // guarded by mutex_
  LinkFaults link_;                          // guarded by mutex_
  std::multimap<int64_t, Pending> pending_;  // held datagrams by release time; guarded by mutex_
  std::map<int, Pending> held_until_next_;   // by hold rule; guarded by mutex_
  bool muted_ = false;                       // guarded by mutex_
  TickTiming timing_;                        // guarded by mutex_
  std::deque<LateTicks> late_ticks_;         // guarded by mutex_
  platform::UdpSocket other_port_;           // guarded by mutex_
  uint64_t passes_ = 0;                      // guarded by mutex_

  // Owned by the worker once started.
  platform::UdpSocket socket_;
  platform::UdpSocket broadcast_socket_;
  platform::UdpPeer self_;
  int64_t start_ns_ = 0;
  int64_t tick_ns_ = 1'000'000;

  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::string error_;
};

}  // namespace bx::simcard
