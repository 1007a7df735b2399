#include "modbus/libmodbus_server.h"

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "modbus/tcp_peer.h"

namespace bxtest {

LibmodbusServer::LibmodbusServer() { map_ = modbus_mapping_new(kSize, kSize, kSize, kSize); }

LibmodbusServer::~LibmodbusServer() {
  stop();
  modbus_mapping_free(map_);
}

bool LibmodbusServer::start(uint16_t port) {
  stop();
  TcpListener listener(port != 0 ? port : port_);
  if (!listener.ok()) return false;
  port_ = listener.port();
  // The descriptor moves to the serving thread, which closes it.
  const int fd = ::dup(listener.fd());
  listener.close();
  ctx_ = modbus_new_tcp("127.0.0.1", port_);
  if (ctx_ == nullptr) {
    ::close(fd);
    return false;
  }
  modbus_set_indication_timeout(ctx_, 1, 0);
  stop_.store(false);
  thread_ = std::thread([this, fd] { serve(fd); });
  return true;
}

void LibmodbusServer::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  modbus_free(ctx_);
  ctx_ = nullptr;
}

void LibmodbusServer::serve(int listen_fd) {
  int fd = listen_fd;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = modbus_tcp_accept(ctx_, &fd);
    if (client < 0) continue;
    connections_.fetch_add(1);
    while (!stop_.load()) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      const int rc = modbus_receive(ctx_, query);
      if (rc < 0) break;
      if (rc == 0) continue;
      requests_.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (stop_.load()) break;
      std::lock_guard<std::mutex> lock(map_mutex_);
      modbus_reply(ctx_, query, rc, map_);
    }
    modbus_close(ctx_);
  }
  ::close(fd);
}

uint16_t LibmodbusServer::holding(int address) {
  std::lock_guard<std::mutex> lock(map_mutex_);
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
