// The simulated card alone at 2 kHz with 24 motors moving, fed by a
// synthetic host that keeps about 100 vectors in its FIFO: how punctually
// the card runs its servo ticks, and what share of a core it takes (so that
// the driver's own figures measure the driver).

#include <benchmark/benchmark.h>

#include <cmath>

#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "sim_card.h"
#include "simcard/card_client.h"
#include "simcard/packet_builder.h"

namespace {

using bx::platform::UdpSocket;

// Runs a simulated card and its host in one thread over loopback UDP: a session request and a
// drive enable go out first, then a loop keeps the card supplied with motion. Each pass waits for
// a packet or the next send slot, reads the waiting status packets, then decides whether to send.
// That decision rests on the last reported FIFO level plus the vectors sent since, so reading
// comes before sending. After the run the card's own timing and counters become the benchmark's
// results.
constexpr int kAxes = 24;
constexpr int kVectorsPerPacket = 8;  // what one packet holds with 24 slots all moving
constexpr int kTargetLevel = 100;
constexpr int64_t kSendPeriodNs = 2'000'000;

void BM_SimCardAt2kHzWith24MotorsMoving(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bx::simcard::SimCardConfig config;
    config.motors = kAxes;
    config.stepgens = kAxes;
    config.servo_hz = 2000;
    bx::simcard::SimCard card(config);
    if (!card.start()) {
      state.SkipWithError(card.error().c_str());
      return;
    }
    UdpSocket host;
    host.open("127.0.0.1", 0);
    const bx::platform::UdpPeer to{0x7F000001, card.port()};
    const simtest::Bytes session = simtest::set_session_id(0x1235, 9);  // as the driver asks at a 10 ms poll
    const simtest::Bytes arm = simtest::enable_drive(true, 0x1235, 0xFFFF);
    host.send_to(session.data(), session.size(), to);
    host.send_to(arm.data(), arm.size(), to);

    uint32_t number = 0;
    uint16_t sequence = 0;
    int level = 0;
    int sent_since_status = 0;
    uint8_t buffer[1500];
    // The end is fixed before the 50 ms pause below, so a 30 s run sends for about 29.95 s.
    const int64_t end = bx::platform::monotonic_ns() + static_cast<int64_t>(seconds) * 1'000'000'000;
    int64_t next_send = bx::platform::monotonic_ns() + 50'000'000;  // let the arm land first
    while (bx::platform::monotonic_ns() < end) {
      bool ready = false;
      UdpSocket* sockets[] = {&host};
      UdpSocket::wait_any_until(sockets, &ready, 1, next_send);
      for (int n; (n = host.try_recv_from(buffer, sizeof(buffer))) > 0;) {
        // The id is little-endian at offset 4, so the bytes 22 C1 match. The length test
        // guarantees that the level in bytes 36 to 39 was received.
        if (n >= 40 && (buffer[4] | (buffer[5] << 8)) == 0xC122) {
          level = static_cast<int>(buffer[36] | (buffer[37] << 8) | (buffer[38] << 16) | (buffer[39] << 24));
          sent_since_status = 0;
        }
      }
      if (bx::platform::monotonic_ns() < next_send) continue;
      // The slot moves on from its previous value, not from the current time, so a late wake-up is
      // caught up instead of lowering the rate.
      next_send += kSendPeriodNs;
      // The test comes before the packet is added: an estimate of 99 still sends 8 and reaches
      // 107, while 100 skips this slot.
      if (level + sent_since_status >= kTargetLevel) continue;
      simtest::PacketSpec spec;
      spec.axes = kAxes;
      spec.sequence = sequence++;
      for (int k = 0; k < kVectorsPerPacket; ++k) {
        simtest::TestVector v;
        ++number;
        v.number = number;
        v.line = 1;
        for (int s = 0; s < kAxes; ++s) {
          v.slots.push_back(std::llround(1e6 * std::sin(number * 0.001 + s)));
        }
        spec.vectors.push_back(v);
      }
      const simtest::Bytes packet = simtest::motion_packet(spec);
      host.send_to(packet.data(), packet.size(), to);
      sent_since_status += kVectorsPerPacket;
    }
    const bx::simcard::TickTiming t = card.tick_timing();
    const bx::simcard::CardCounters k = card.counters();
    uint64_t executed = 0, underruns = 0;
    card.inspect([&](const bx::simcard::CardCore& c) {
      executed = c.state().motion.counters.vectors_executed;
      underruns = c.state().motion.counters.underruns;
    });
    card.stop();
    state.counters["ticks"] = static_cast<double>(t.ticks);
    state.counters["late_ticks_over_1ms"] = static_cast<double>(t.late_over_1ms);
    state.counters["max_late_ms"] = static_cast<double>(t.max_late_ns) / 1e6;
    // For example, 3 s of worker time in 30 s of running gives 10.
    state.counters["cpu_share_pct"] =
        100.0 * static_cast<double>(t.worker_cpu_ns) / static_cast<double>(t.running_ns);
    state.counters["vectors_executed"] = static_cast<double>(executed);
    state.counters["underruns"] = static_cast<double>(underruns);
    state.counters["violations"] = static_cast<double>(k.violations);
  }
}
BENCHMARK(BM_SimCardAt2kHzWith24MotorsMoving)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
