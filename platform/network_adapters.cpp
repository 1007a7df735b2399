/*
 * Asks the system for its IPv4 interface addresses and for the calling thread's network namespace,
 * and returns both as text.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/udp_socket.h"

namespace bx::platform {

std::vector<AdapterAddress> list_adapters() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may come without an address, so the null test must precede the look at its
    // family.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr) continue;
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    if (address == 0 || address == 0xFFFFFFFFu) continue;
    out.push_back(AdapterAddress{format_ipv4(address), format_ipv4(mask),
                                 format_ipv4(directed_broadcast(address, mask))});
  }
  ::freeifaddrs(list);
  return out;
}

std::string network_namespace_id() {
  char target[128];
  // Asks for the thread and not the process, since on Linux a thread can enter a namespace of its
  // own.
  const ssize_t n = ::readlink("/proc/thread-self/ns/net", target, sizeof(target) - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace bx::platform
