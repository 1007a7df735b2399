#pragma once
// A pseudo-terminal pair for serial-line tests: the code under test opens the
// slave's path as it would open a serial port; the test plays the far end on
// the master. The pair keeps a slave descriptor of its own, so the slave's
// line settings can be read back and the master sees no hang-up between opens.

#include <cstdint>
#include <string>

#include <termios.h>

namespace bxtest {

struct LineSettings {
  bool canonical, echo, signals, crToNl, outputProcessing, eightBits, twoStopBits, local, receiver,
      hardwareFlow, softwareFlow;
  uint32_t inputBaud, outputBaud;
};

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& slavePath() const { return slavePath_; }
  // The far end: bytes to the line, and what the line sent (waiting at most
  // timeoutMs for the first byte, then taking what follows within 20 ms).
  bool send(const std::string& bytes);
  // True once bytes sent to the line wait at the slave to be read (the
  // terminal layer hands them over a moment after send returns).
  bool waitDelivered(int timeoutMs);
  std::string receive(int timeoutMs);
  // Closes the master: the slave side hangs up.
  void hangUp();
  // Puts the line's settings back as they were made, as a host that opens a
  // real port again finds it: a pseudo-terminal that holds 19200 8E1 from an
  // earlier opener refuses to be set to them again (the parity bit does not
  // stick on it).
  void restoreSettings();
  LineSettings settings() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  termios made_{};
  std::string slavePath_;
};

}  // namespace bxtest
