#pragma once
// Raw TCP test peers on 127.0.0.1: a listener the test drives by hand, and a
// scripted Modbus server that answers each request with whatever bytes the
// test chooses (malformed, stale or foreign replies included).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bxtest {

using Bytes = std::vector<uint8_t>;

class TcpListener {
 public:
  // Listens on 127.0.0.1:port (0 lets the system choose).
  explicit TcpListener(uint16_t port = 0, int backlog = 16);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // An accepted connection, or -1 when none came within timeout_ms.
  int accept(int timeout_ms) const;
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Blocking helpers on a connected descriptor.
void send_bytes(int fd, const Bytes& bytes);
// Exactly n bytes, or fewer when the peer closed or timeout_ms passed.
Bytes read_bytes(int fd, size_t n, int timeout_ms);
void close_fd(int fd);
// A plain client connection to 127.0.0.1:port (used to fill a backlog).
int connect_plain(uint16_t port);

// Answers each request frame with the handler's bytes; an empty answer with
// close set drops the connection. Accepts again after a connection ends.
class ScriptedServer {
 public:
  struct Answer {
    Bytes bytes;
    bool close = false;
  };
  using Handler = std::function<Answer(const Bytes& request)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  uint16_t port() const { return listener_.port(); }
  int requests() const { return requests_.load(); }

 private:
  void serve();

  TcpListener listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A reply frame: transaction and unit of the request unless given.
Bytes reply_frame(const Bytes& request, const Bytes& pdu, int transaction = -1, int unit = -1,
                  int protocol = 0, int length = -1);

}  // namespace bxtest
