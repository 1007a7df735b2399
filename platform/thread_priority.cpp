/*
 * Maps priority levels onto Linux scheduling for the calling thread. The two highest ask for
 * SCHED_FIFO and fall back to a nice value when refused; the others return to normal scheduling
 * and use the nice value alone. A refusal of either kind is reported through one flag shared by
 * all threads.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace bx::platform {
namespace {

std::atomic<bool> g_fallback_reported{false};

void report_fallback_once(const char* what, int err) {
  // The exchange lets exactly one thread print, even when several are refused at once.
  if (!g_fallback_reported.exchange(true)) {
    std::fprintf(stderr, "[bxcore] thread priority: %s not permitted (%s); running at a lower priority\n",
                 what, std::strerror(err));
  }
}

// Nice values stand in where real-time scheduling is not permitted.
int nice_for(ThreadPriority level) {
  switch (level) {
    case ThreadPriority::BelowNormal: return 5;
    case ThreadPriority::Normal: return 0;
    case ThreadPriority::AboveNormal: return -5;
    case ThreadPriority::Highest: return -10;
    case ThreadPriority::TimeCritical: return -20;
  }
  return 0;
}

bool set_nice(int nice_value) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // On Linux a thread id here changes that thread alone, not the whole process.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0) return true;
  report_fallback_once("nice value", errno);
  return false;
}

}  // namespace

bool set_current_thread_priority(ThreadPriority level) {
  pthread_t self = pthread_self();
  if (level == ThreadPriority::TimeCritical || level == ThreadPriority::Highest) {
    sched_param sp{};
    const int max = sched_get_priority_max(SCHED_FIFO);
    // With the Linux maximum of 99, Highest gets 49.
    sp.sched_priority = level == ThreadPriority::TimeCritical ? max : max / 2;
    const int rc = pthread_setschedparam(self, SCHED_FIFO, &sp);
    if (rc == 0) return true;
    report_fallback_once("real-time scheduling", rc);
    set_nice(nice_for(level));
    return false;
  }
  // Leave real-time scheduling if an earlier call entered it.
  sched_param sp{};
  sp.sched_priority = 0;
  // Done before the nice value, which has no effect under SCHED_FIFO.
  pthread_setschedparam(self, SCHED_OTHER, &sp);
  return set_nice(nice_for(level));
}

}  // namespace bx::platform
