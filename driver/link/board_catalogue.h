#pragma once
// The driver's built-in knowledge of the card models: board ids, names, the
// FPGA image each expects, and the digital I/O points of each board with the
// connector pin labels printed on it. Static tables; the descriptions are
// built once (thread-safe) and live for the whole process, so callers keep
// plain pointers to them.

#include <cstdint>
#include <string>
#include <vector>

namespace bxtarvik {

constexpr uint16_t kBoardQ310 = 0x5A10;
constexpr uint16_t kBoardQ320 = 0x5A20;
constexpr uint16_t kBoardQMX50 = 0x5A50;
constexpr uint16_t kBoardQ410 = 0x5B10;
constexpr uint16_t kBoardQ420 = 0x5B20;
constexpr uint16_t kBoardQ330 = 0x5A30;
constexpr uint16_t kBoardR56 = 0x5C55;
constexpr uint16_t kBoardPordell = 0x5D10;
constexpr uint16_t kBoardQN70 = 0x5E70;
constexpr uint16_t kBoardQuistor = 0x5F43;

struct IoPoint {
  int index = 0;          // the card's input or output number
  int named = 0;          // 1 for a point with a function name, 0 for a numbered one
  std::string pin;        // "05", "ALRM"
  std::string fullName;   // "1DI.01.05", "1DI.ALRM"
  std::string label;      // connector pin label, may be empty
  std::string shortName;  // "DI.05", "DO.HwEN": the point's identity everywhere
};

struct BoardInfo {
  std::string name;
  uint16_t boardId = 0;
  std::vector<IoPoint> inputs;
  std::vector<IoPoint> outputs;
};

struct BoardPinLabel {
  uint16_t boardId;
  char kind;  // 'I' input, 'O' output
  int index;
  std::string label;
};

// Null for an id that no table row has (0 included).
const BoardInfo* boardById(uint16_t id);
// The default board, a table name or the alias; null otherwise (exact case).
const BoardInfo* boardByName(const std::string& name);
std::string boardName(uint16_t id);
// "R56 / R55" where the alias table has a row; "" for an unknown id.
std::string boardNameWithAlias(uint16_t id);
std::vector<uint16_t> boardIdList();
bool sameBoardInfo(const std::string& a, const std::string& b);
uint16_t fpgaVersionForBoard(uint16_t id);
// R56, used whenever no board is in session.
const BoardInfo& defaultBoard();
// The connector pin label table (412 rows).
const std::vector<BoardPinLabel>& pinLabelTable();

IoPoint makeIoPoint(int index, const std::string& pin, const std::string& fullName, const std::string& label,
                    const std::string& group);
void makeIoPointRange(std::vector<IoPoint>& points, const std::string& prefix, int bank, int firstIndex,
                      int count, int firstNumber);

}  // namespace bxtarvik
