/*
 * Answers Modbus requests from a libmodbus map on one background thread. start() opens the
 * listener and hands a duplicate descriptor to serve(), which polls, accepts and replies until
 * stop() sets the flag and joins. The map lives from constructor to destructor, so its data
 * survives a restart, and map_mutex_ guards it between replies and the accessors.
 */
#include "modbus/libmodbus_server.h"

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "modbus/tcp_peer.h"

namespace bxtest {

LibmodbusServer::LibmodbusServer() { map_ = modbus_mapping_new(kSize, kSize, kSize, kSize); }

LibmodbusServer::~LibmodbusServer() {
  stop();
  modbus_mapping_free(map_);
}

bool LibmodbusServer::start(uint16_t port) {
  stop();
  // Port 0 falls back to the port of the last start. Before the first one that is 0 too, so the
  // system picks.
  TcpListener listener(port != 0 ? port : port_);
  if (!listener.ok()) return false;
  port_ = listener.port();
  // The descriptor moves to the serving thread, which closes it.
  const int fd = ::dup(listener.fd());
  // The duplicate keeps the socket listening after this close.
  listener.close();
  ctx_ = modbus_new_tcp("127.0.0.1", port_);
  if (ctx_ == nullptr) {
    ::close(fd);
    return false;
  }
  // Waits at most one second for a request, so a client that sends half of one cannot hold up the
  // single thread for good.
  modbus_set_indication_timeout(ctx_, 1, 0);
  stop_.store(false);
  thread_ = std::thread([this, fd] { serve(fd); });
  return true;
}

void LibmodbusServer::stop() {
  // Nothing to do if never started or already stopped, which lets start() and the destructor call
  // this freely.
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  // The context may be freed only after the join, as serve() uses it until it returns.
  modbus_free(ctx_);
  ctx_ = nullptr;
}

// One thread serves every connection: each ready socket is handed to the
// context in turn.
void LibmodbusServer::serve(int listen_fd) {
  int fd = listen_fd;
  std::vector<int> clients;
  while (!stop_.load()) {
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    // The 20 ms limit bounds how long an idle server takes to notice stop_.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = modbus_tcp_accept(ctx_, &fd);
      if (client >= 0) {
        clients.push_back(client);
        connections_.fetch_add(1);
      }
    }
    // Walks the polled snapshot, so erasing from clients below does not disturb the loop.
    for (size_t i = 1; i < fds.size() && !stop_.load(); ++i) {
      if (fds[i].revents == 0) continue;
      modbus_set_socket(ctx_, fds[i].fd);
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      const int rc = modbus_receive(ctx_, query);
      if (rc < 0) {
        ::close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        continue;
      }
      if (rc == 0) continue;
      requests_.fetch_add(1);
      // The delay runs before the lock is taken, leaving the map open to the test, and checks
      // stop_ about every 5 ms.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::lock_guard<std::mutex> lock(map_mutex_);
      modbus_reply(ctx_, query, rc, map_);
    }
  }
  // The listening socket goes first: a client that reconnects the moment its
  // connection drops must be refused, not parked in the kernel's backlog and
  // dropped a second time.
  ::close(fd);
  for (int c : clients) ::close(c);
  modbus_set_socket(ctx_, -1);
}

uint16_t LibmodbusServer::holding(int address) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  // Valid addresses are 0 to kSize - 1, that is 299; the caller keeps to them.
  return map_->tab_registers[address];
}

void LibmodbusServer::set_holding(int address, uint16_t value) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  map_->tab_registers[address] = value;
}

uint16_t LibmodbusServer::input(int address) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  return map_->tab_input_registers[address];
}

void LibmodbusServer::set_input(int address, uint16_t value) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  map_->tab_input_registers[address] = value;
}

bool LibmodbusServer::coil(int address) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  return map_->tab_bits[address] != 0;
}

void LibmodbusServer::set_coil(int address, bool on) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  map_->tab_bits[address] = on ? 1 : 0;
}

void LibmodbusServer::set_discrete(int address, bool on) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  map_->tab_input_bits[address] = on ? 1 : 0;
}

}  // namespace bxtest
