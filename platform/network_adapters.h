#pragma once
// The local IPv4 adapters and the network namespace this process lives in.
// Discovery sends to each adapter's directed broadcast address; tests that
// broadcast first prove they run inside a namespace of their own.

#include <cstdint>
#include <string>
#include <vector>

namespace bx::platform {

struct AdapterAddress {
  std::string address;    // dotted IPv4 address of the adapter
  std::string netmask;    // dotted netmask
  std::string broadcast;  // address OR NOT netmask, dotted
};

// Every IPv4 address of every adapter, in the order the system lists them;
// loopback included. Addresses 0.0.0.0 and 255.255.255.255 are skipped. An
// empty list when the system cannot be asked.
std::vector<AdapterAddress> list_adapters();

// Directed broadcast of an address and its netmask (host byte order).
inline uint32_t directed_broadcast(uint32_t address, uint32_t netmask) { return address | ~netmask; }

// Identity of the calling thread's network namespace ("net:[4026531840]"),
// empty when it cannot be read.
std::string network_namespace_id();

}  // namespace bx::platform
