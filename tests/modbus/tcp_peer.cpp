/*
 * Plays the far end of a Modbus TCP link over plain loopback sockets. ScriptedServer runs serve()
 * on its own thread: it accepts one connection at a time, reads a header and the rest of the
 * frame, passes the request to the handler and sends back the answer's bytes unchecked. Handlers
 * can build these with reply_frame. Waits for a connection or request are cut into 20 ms slices so
 * that the stop flag is noticed.
 */
#include "modbus/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace bxtest {

TcpListener::TcpListener(uint16_t port, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // With port 0 the system picks one, and getsockname reads it back for port(). A failure in any
  // of the three closes the socket, so ok() turns false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor can call this again after a test did.
  fd_ = -1;
}

int TcpListener::accept(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void send_bytes(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

Bytes read_bytes(int fd, size_t n, int timeout_ms) {
  Bytes out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buffer[512];
    // Never takes more than is still wanted, so bytes of a following frame stay in the socket.
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buffer, buffer + r);
  }
  return out;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The socket is non-blocking, so this returns without waiting for the connection to be made; the
// caller owns the descriptor.
int connect_plain(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

// The join waits for a read or handler still in progress.
ScriptedServer::~ScriptedServer() {
  stop_.store(true);
  thread_.join();
}

void ScriptedServer::serve() {
  while (!stop_.load()) {
    const int fd = listener_.accept(20);
    if (fd < 0) continue;
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes request = read_bytes(fd, 7, 1000);
      if (request.size() < 7) break;
      // The header's length counts the unit byte, which is already read: a length of 6 leaves 5
      // bytes to fetch.
      const size_t rest = static_cast<size_t>((request[4] << 8) | request[5]) - 1;
      const Bytes body = read_bytes(fd, rest, 1000);
      request.insert(request.end(), body.begin(), body.end());
      requests_.fetch_add(1);
      const Answer answer = handler_(request);
      send_bytes(fd, answer.bytes);
      if (answer.close) break;
    }
    ::close(fd);
  }
}

Bytes reply_frame(const Bytes& request, const Bytes& pdu, int transaction, int unit, int protocol,
                  int length) {
  const int id = transaction >= 0 ? transaction : (request[0] << 8) | request[1];
  const int u = unit >= 0 ? unit : request[6];
  // By default the length is the PDU plus the unit byte, so a 4-byte PDU gives 5. A given length
  // is used as it is, even when it contradicts the PDU.
  const int len = length >= 0 ? length : static_cast<int>(pdu.size()) + 1;
  Bytes out{static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id & 0xFF),
            static_cast<uint8_t>(protocol >> 8),
            static_cast<uint8_t>(protocol & 0xFF),
            static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len & 0xFF),
            static_cast<uint8_t>(u)};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

}  // namespace bxtest
