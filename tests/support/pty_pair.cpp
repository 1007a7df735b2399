/*
 * Opens a pseudo-terminal pair and moves bytes through its master for a test. The constructor
 * makes the master non-blocking and the slave raw, and keeps that raw state in made_ for later
 * restoring. Since no read or write on the master blocks, the waiting is done in poll, each time
 * with a limit. A descriptor of -1 means closed or never opened.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bxtest {

PtyPair::PtyPair() {
  char name[128] = {};
  int master = -1, slave = -1;
  // On failure both descriptors stay -1 and the path stays empty, so ok() is false.
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  master_ = master;
  slave_ = slave;
  slavePath_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Raw on the far end too: the master must see the bytes as sent.
  ::tcgetattr(slave_, &made_);
  ::cfmakeraw(&made_);
  ::tcsetattr(slave_, TCSANOW, &made_);
}

void PtyPair::restoreSettings() {
  if (slave_ >= 0) ::tcsetattr(slave_, TCSANOW, &made_);
}

PtyPair::~PtyPair() {
  hangUp();
  if (slave_ >= 0) ::close(slave_);
}

bool PtyPair::send(const std::string& bytes) {
  // A short write advances done and the rest is tried again; a full line gets up to a second to
  // drain before each retry. An empty string counts as sent, even after hangUp.
  size_t done = 0;
  while (done < bytes.size() && master_ >= 0) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
  }
  return done == bytes.size();
}

bool PtyPair::waitDelivered(int timeoutMs) {
  if (slave_ < 0) return false;
  pollfd p{slave_, POLLIN, 0};
  // poll also returns above zero for a bare hang-up, so POLLIN itself is tested.
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

std::string PtyPair::receive(int timeoutMs) {
  std::string out;
  int wait = timeoutMs;
  while (master_ >= 0) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[256];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    wait = 20;
  }
  return out;
}

void PtyPair::hangUp() {
  if (master_ >= 0) ::close(master_);
  // Lets the destructor call this again without closing the descriptor twice, and ends the loops
  // in send and receive.
  master_ = -1;
}

LineSettings PtyPair::settings() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  auto has = [](tcflag_t flags, tcflag_t bit) { return (flags & bit) != 0; };
  // CSIZE is a mask of several bits, so the character size is compared as a whole rather than
  // tested with has.
  return LineSettings{has(t.c_lflag, ICANON),
                      has(t.c_lflag, ECHO),
                      has(t.c_lflag, ISIG),
                      has(t.c_iflag, ICRNL),
                      has(t.c_oflag, OPOST),
                      (t.c_cflag & CSIZE) == CS8,
                      has(t.c_cflag, CSTOPB),
                      has(t.c_cflag, CLOCAL),
                      has(t.c_cflag, CREAD),
                      has(t.c_cflag, CRTSCTS),
                      has(t.c_iflag, IXON) || has(t.c_iflag, IXOFF),
                      ::cfgetispeed(&t) == B19200 ? 19200u : static_cast<uint32_t>(::cfgetispeed(&t)),
                      ::cfgetospeed(&t) == B19200 ? 19200u : static_cast<uint32_t>(::cfgetospeed(&t))};
}

}  // namespace bxtest
