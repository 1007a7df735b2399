#pragma once
// The connection's states and what it has told the operator. An attempt runs
// from OpeningSocket to Online, or back to Waiting at the first step that
// fails; each situation is reported once, keyed by a flag or by a text of its
// values, so an attempt every detect period does not repeat it.

#include <cstdint>
#include <set>
#include <string>

#include "link/protocol_constants.h"

namespace bxtarvik {

enum class ConnectionState : uint8_t {
  Waiting,        // offline until the next attempt is due
  OpeningSocket,  // the controller's own datagram socket
  FindingCard,    // the discovery scan, when it is on
  CheckingCard,   // a scanned card: identity, board, firmware and FPGA image
  FallingBack,    // nothing selected: the configured address, or a wait message
  TakingLock,     // the card's lock file
  Configuring,    // the session and the configuration download
  Online,
};

// What was reported, so that nothing is logged once per attempt. The keys are
// texts of the values a message names: a change of them reports again.
struct ConnectionReports {
  bool waiting = false;  // a waiting or scanning message; cleared when online
  bool unsupportedBoard = false;
  std::string lastFound;  // "address#serial" of the card a scan took, "address#boot" for a bootloader
  std::string serialMismatch;
  std::string inUse;
  std::string incompleteReply;
  std::string sessionKeyMismatch;
  std::set<std::string> addressFieldNotes;
};

// Whether a card's session key may be talked to: a card a scan found in this
// offline period must give its own generation's key; one reached through the
// configured address may give either.
bool acceptsSessionKey(uint32_t key, bool foundByScan, uint8_t generation, const ProtocolConstants& protocol);

}  // namespace bxtarvik
