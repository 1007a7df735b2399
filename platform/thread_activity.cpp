#include "platform/thread_activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/thread_id.h"

namespace bx::platform {

namespace {

// The state letter of /proc/self/task/<tid>/stat: the field after the name,
// which is in parentheses and may itself hold ") ". 0 when it cannot be read
// (the thread has ended).
char thread_state(int task_dir, const char* tid) {
  char path[64];
  std::strcpy(path, tid);
  std::strcat(path, "/stat");
  const int fd = ::openat(task_dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

}  // namespace

bool other_threads_busy() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  const unsigned long self = current_thread_id();
  bool busy = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (std::strtoul(entry->d_name, nullptr, 10) == self || std::strlen(entry->d_name) > 20) continue;
    const char state = thread_state(::dirfd(tasks), entry->d_name);
    if (state == 'R' || state == 'D') {
      busy = true;
      break;
    }
  }
  ::closedir(tasks);
  return busy;
}

}  // namespace bx::platform
