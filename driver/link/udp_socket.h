#pragma once
// The card link's datagram socket: the platform socket with the results the
// driver's requests, scan and stream expect. No call waits longer than the
// time-out it is given; lastError() keeps the errno of the last failing call
// (EADDRNOTAVAIL for an address text that is not a dotted IPv4 address).

#include <string>
#include <vector>

#include "platform/network_adapters.h"
#include "platform/udp_socket.h"

namespace bxtarvik {

using UdpPeer = bx::platform::UdpPeer;

class UdpSocket {
 public:
  // Binds to localAddress ("" any) and port (0 any); an open socket is
  // closed first, a failed open leaves it closed.
  bool open(const std::string& localAddress, uint16_t port) { return socket_.open(localAddress, port); }
  void close() { socket_.close(); }
  bool isOpen() const { return socket_.is_open(); }
  bool sendTo(const void* data, size_t length, const std::string& address, uint16_t port) {
    return socket_.send_to(data, length, address, port);
  }
  bool sendTo(const void* data, size_t length, const UdpPeer& to) {
    return socket_.send_to(data, length, to);
  }
  // Length of one datagram; 0 when none came in time; -1 on a receive error,
  // a datagram larger than size (consumed, EMSGSIZE) or a closed socket.
  int recvFrom(void* buffer, size_t size, int timeoutMs, UdpPeer* from) {
    return socket_.recv_from(buffer, size, timeoutMs, from);
  }
  int tryRecvFrom(void* buffer, size_t size, UdpPeer* from) {
    return socket_.recv_from(buffer, size, 0, from);
  }
  void drain() { socket_.drain(); }
  bool setBroadcast(bool on) { return socket_.set_broadcast(on); }
  int lastError() const { return socket_.last_error(); }
  UdpPeer local() const { return socket_.local(); }

 private:
  bx::platform::UdpSocket socket_;
};

struct AdapterAddress {
  std::string address;
  std::string broadcast;
};

// The local IPv4 adapters (loopback included) with their directed broadcast.
int listAdapters(std::vector<AdapterAddress>& out);

}  // namespace bxtarvik
