/*
 * Replaces out with the platform's adapters, copied field by field, and returns their count.
 */
#include "link/udp_socket.h"

namespace bxtarvik {

int listAdapters(std::vector<AdapterAddress>& out) {
  out.clear();
  for (const bx::platform::AdapterAddress& a : bx::platform::list_adapters())
    out.push_back({a.address, a.broadcast});
  return static_cast<int>(out.size());
}

}  // namespace bxtarvik
