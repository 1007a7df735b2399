/*
 * Runs a simulated card's core behind a loopback socket, in step with a clock the caller owns.
 * Datagrams pass from receive() through takeIn() into the core, and the core answers through
 * Outbox, which sends at once or fills held_ depending on serving_. open() has to come first,
 * since it gives the core its address. serveWhile() joins its thread before it returns, so the
 * stepped calls that follow use the core, the socket and the counters without a lock.
 */
#include "driver_peer/stepped_card.h"

#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "link/card_protocol.h"
#include "motion_packet.h"

namespace drivertest {

using bx::simcard::CardCore;

namespace {

// This process's datagram socket bound to port on loopback; -1 for none.
int loopbackSocketOn(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Drops "." and ".." as not numeric, and the descriptor opendir() itself holds, which the
    // listing shows too.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
      continue;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
        ntohl(address.sin_addr.s_addr) != INADDR_LOOPBACK)
      continue;
    // The descriptor is borrowed from its owner to watch the queue, so it must not be closed here.
    found = static_cast<int>(fd);
    break;
  }
  closedir(dir);
  return found;
}

// The memory the datagrams queued on a socket take: it grows with each one
// that arrives, and only a read takes it back.
int64_t queuedMemory(int fd) {
  // The kernel counts its overhead per datagram as well, so the figure serves to compare before
  // and after, not to count payload bytes.
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return -1;
  return info[SK_MEMINFO_RMEM_ALLOC];
}

}  // namespace

// While the card is served, its datagrams go out at once; afterwards they
// wait for the test to deliver them.
class SteppedCard::Outbox : public bx::simcard::Outbox {
 public:
  explicit Outbox(SteppedCard& card) : card_(card) {}
  void send(const bx::platform::UdpPeer& to, const uint8_t* data, size_t size) override {
    if (card_.serving_.load()) {
      card_.socket_.send_to(data, size, to);
    } else {
      card_.held_.push_back(Held{to, std::vector<uint8_t>(data, data + size)});
    }
  }

 private:
  SteppedCard& card_;
};

// At 8000 Hz a tick is 125000 ns. The floor of 1 matters because a tick of 0 would never move
// nextTickNs() on, and runDueTicks() would not end.
SteppedCard::SteppedCard(const bx::simcard::SimCardConfig& config, bxtest::ManualClock& clock)
    : clock_(clock),
      outbox_(std::make_unique<Outbox>(*this)),
      core_(std::make_unique<CardCore>(config, outbox_.get())),
      startNs_(clock.nowNs()),
      tickNs_(std::max<int64_t>(1, std::llround(1e9 / config.servo_hz))) {
  bx::simcard::register_all_areas(*core_);
}

// Defined here because unique_ptr needs the complete Outbox, which the header only declares.
SteppedCard::~SteppedCard() = default;

bool SteppedCard::open() {
  if (!socket_.open("127.0.0.1", 0)) return false;
  core_->set_self(socket_.local());
  return true;
}

int64_t SteppedCard::nextTickNs() const { return startNs_ + (core_->tick() + 1) * tickNs_; }

void SteppedCard::takeIn(const uint8_t* data, size_t size, const bx::platform::UdpPeer& from) {
  bx::simcard::Datagram d;
  d.data = data;
  d.size = size;
  d.from = from;
  if (size >= 8) {
    const uint32_t id = bxtarvik::getU32(data + 4) & 0xFFFF;
    if (id == bxtarvik::msg::MOTION_PACKET || id == bxtarvik::msg::MOTION_PACKET_V0) {
      bx::simcard::DecodedPacket packet;
      std::vector<std::string> violations;
      // A packet that does not decode adds no vectors but still counts as a packet, and the core
      // receives it either way.
      if (bx::simcard::decode_motion_packet(data, size, core_->config().motors, &packet, &violations))
        motionVectors_ += static_cast<uint64_t>(packet.count);
      ++motionPackets_;
    }
  }
  core_->receive(d, clock_.nowNs() - startNs_);
}

int SteppedCard::receive(int timeoutMs) {
  uint8_t buffer[2048];
  int taken = 0;
  // Only the first read may wait; the later ones just drain what is already queued.
  for (int wait = timeoutMs;; wait = 0) {
    bx::platform::UdpPeer from;
    const int n = socket_.recv_from(buffer, sizeof buffer, wait, &from);
    if (n <= 0) return taken;
    takeIn(buffer, static_cast<size_t>(n), from);
    ++taken;
  }
}

void SteppedCard::runDueTicks(int64_t nowNs) {
  while (nextTickNs() <= nowNs) {
    receive(0);
    // Each overdue tick runs at its own due time, not at nowNs, so catching up gives the same
    // times as running punctually.
    core_->set_clock_ns(nextTickNs());
    core_->run_tick();
  }
}

bool SteppedCard::serveWhile(const std::function<bool()>& step) {
  serving_ = true;
  std::thread card([this] {
    auto last = std::chrono::steady_clock::now();
    while (serving_.load()) {
      // The 1 ms limit lets the loop see serving_ change and move the clock even when nothing
      // arrives.
      socket_.wait_readable(1);
      receive(0);
      // The driver's requests wait on the wall clock: the card's time runs with it.
      const auto now = std::chrono::steady_clock::now();
      clock_.advanceNs(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
      last = now;
      runDueTicks(clock_.nowNs());
    }
  });
  const bool result = step();
  serving_ = false;
  card.join();
  return result;
}

void SteppedCard::runTicks() { runDueTicks(clock_.nowNs()); }

bool SteppedCard::deliverToHost(uint16_t hostPort, double seconds) {
  if (hostFd_ < 0 || hostPort != hostPort_) {
    hostFd_ = loopbackSocketOn(hostPort);
    hostPort_ = hostPort;
  }
  if (hostFd_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<Held> out;
  out.swap(held_);
  for (const Held& d : out) {
    const int64_t before = queuedMemory(hostFd_);
    if (before < 0 || !socket_.send_to(d.bytes.data(), d.bytes.size(), d.to)) return false;
    // A datagram for another port never shows in this queue, so waiting for it would only run into
    // the deadline.
    if (d.to.port != hostPort) continue;
    // The growth shows only while nobody reads the host's socket, so the host must not run during
    // this call.
    while (queuedMemory(hostFd_) <= before) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

bool SteppedCard::takeInMotion(uint64_t vectors, uint64_t packets, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  receive(0);
  while (motionVectors_ < vectors || motionPackets_ < packets) {
    if (std::chrono::steady_clock::now() > end) return false;
    receive(10);
  }
  // Only the packet count starts afresh, and only on success; motionVectors_ keeps the total since
  // construction, which vectors is compared with.
  motionPackets_ = 0;
  return true;
}

}  // namespace drivertest
