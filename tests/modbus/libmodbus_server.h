#pragma once
// An independent Modbus TCP server (libmodbus) on 127.0.0.1, on a port the
// system picks, as the client's real protocol peer. 300 coils, discrete
// inputs, holding and input registers from address 0; anything beyond gives
// the exception "Illegal data address". It can be stopped and started again
// on the same port, and told to answer slowly.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

struct _modbus;
struct _modbus_mapping_t;

namespace bxtest {

class LibmodbusServer {
 public:
  static constexpr int kSize = 300;

  LibmodbusServer();
  ~LibmodbusServer();
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  // Listens on port (0: the system chooses, the first time); false on failure.
  bool start(uint16_t port = 0);
  // Closes the listener and the connection; the data stays.
  void stop();
  uint16_t port() const { return port_; }

  void set_reply_delay_ms(int ms) { delay_ms_.store(ms); }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

  uint16_t holding(int address);
  void set_holding(int address, uint16_t value);
  uint16_t input(int address);
  void set_input(int address, uint16_t value);
  bool coil(int address);
  void set_coil(int address, bool on);
  void set_discrete(int address, bool on);

 private:
  void serve(int listen_fd);

  _modbus* ctx_ = nullptr;  // used by the serving thread only while it runs
  _modbus_mapping_t* map_ = nullptr;
  std::mutex map_mutex_;  // guards map_ contents (server thread vs test thread)
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace bxtest
