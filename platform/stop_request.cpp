/*
 * Turns termination signals into a number that the program polls. The handler stores it and
 * returns, and nothing here sets it back to 0, so a request once made stands until the process
 * ends.
 */
#include "platform/stop_request.h"

#include <signal.h>

#include <csignal>
#include <cstdio>

namespace bx::platform {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

// Runs as a signal handler, so it touches nothing but a sig_atomic_t.
void mark_stop(int signal) {
  if (g_stop_signal == 0) g_stop_signal = signal;
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = mark_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // One the process was started to ignore (nohup, a background job of a
    // script) stays ignored.
    struct sigaction before = {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

int stop_requested() { return g_stop_signal; }

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default: {
      // One buffer per thread: the next unnamed signal on the same thread overwrites the text.
      static thread_local char text[24];
      std::snprintf(text, sizeof text, "signal %d", signal);
      return text;
    }
  }
}

}  // namespace bx::platform
