#pragma once
// No exception leaves an exported function: each body runs inside api_edge,
// which turns anything thrown into the function's failure value.

#include <exception>
#include <new>

namespace bx::sdk {

template <typename T, typename F>
T api_edge(T on_failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_failure;
  }
}

template <typename F>
void api_edge_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace bx::sdk
