/*
 * Expands compact tables of card models and connector pins into I/O point descriptions, and
 * answers lookups by board id or name. The runs and single labels are first unrolled into one
 * label table; its rows are then written onto evenly numbered points for each model except the
 * R56, whose points and labels are put together in code. The label table, the numbered boards and
 * the default board are function-local statics, built at first use and then only read, so the
 * pointers and references handed out stay valid. Building the numbered boards pulls in the label
 * table, so the label table must not look boards up in turn.
 */
#include "link/board_catalogue.h"

#include <cstdio>
#include <map>
#include <memory>

namespace bxtarvik {
namespace {

struct BoardModel {
  uint16_t id;
  const char* name;
  uint16_t fpga;
};

// Row order is visible outside: it is the order of boardIdList() and of the boards in the label
// table. An id needs a row here before boardById can find it, since the numbered descriptions are
// built from these rows; the R56 alone is answered ahead of them.
constexpr BoardModel kBoards[] = {
    {kBoardQ310, "Q310", 0x9DC8},   {kBoardQ320, "Q320", 0x747E},
    {kBoardQMX50, "QMX50", 0xA2F3}, {kBoardQ410, "Q410", 0},
    {kBoardQ420, "Q420", 0xA3CC},   {kBoardQ330, "Q330", 0xB2E3},
    {kBoardR56, "R56", 0x747B},     {kBoardPordell, "Pordell", 0xF1B3},
    {kBoardQN70, "QN70", 0},        {kBoardQuistor, "Quistor", 0xA381},
};

struct BoardAlias {
  const char* name;
  uint16_t id;
};
// An alias only leads to an id. boardByName("R55") returns the R56 description, whose name field
// still reads "R56".
constexpr BoardAlias kAliases[] = {{"R55", kBoardR56}};

const BoardModel* modelById(uint16_t id) {
  for (const BoardModel& m : kBoards) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The label table is written as runs: count points from firstIndex get the
// pins of one connector counting from firstPin in steps of step.
struct Run {
  uint16_t board;
  // 'I' for inputs or 'O' for outputs, compared as it stands with the kind being built; a row with
  // another letter would yield no labels.
  char kind;
  int firstIndex;
  int count;
  int connector;
  int firstPin;
  // Negative where pin numbers fall as the point numbers rise.
  int step;
};

// Example: {kBoardPordell, 'I', 0, 8, 5, 8, -1} labels input 0 "J5-8", input 1 "J5-7" and so on
// down to input 7 "J5-1". Gaps in the point numbers are allowed and simply get no row, as with
// Q420 inputs 55 to 57.
constexpr Run kRuns[] = {
    // Q310
    {kBoardQ310, 'I', 0, 16, 8, 10, 1},
    {kBoardQ310, 'I', 16, 16, 9, 10, 1},
    {kBoardQ310, 'I', 32, 16, 11, 10, 1},
    {kBoardQ310, 'I', 55, 9, 12, 17, 1},
    {kBoardQ310, 'O', 0, 8, 8, 2, 1},
    {kBoardQ310, 'O', 8, 8, 9, 2, 1},
    {kBoardQ310, 'O', 16, 8, 11, 2, 1},
    {kBoardQ310, 'O', 24, 6, 12, 2, 1},
    {kBoardQ310, 'O', 32, 2, 1, 1, 1},
    // Q320
    {kBoardQ320, 'I', 0, 16, 8, 10, 1},
    {kBoardQ320, 'I', 16, 16, 9, 10, 1},
    {kBoardQ320, 'I', 48, 3, 7, 14, 1},
    {kBoardQ320, 'I', 51, 2, 7, 21, 1},
    {kBoardQ320, 'I', 53, 2, 6, 23, 1},
    {kBoardQ320, 'O', 0, 8, 8, 2, 1},
    {kBoardQ320, 'O', 8, 8, 9, 2, 1},
    {kBoardQ320, 'O', 30, 2, 6, 25, 1},
    {kBoardQ320, 'O', 32, 2, 1, 1, 1},
    // QMX50
    {kBoardQMX50, 'I', 0, 16, 1, 10, 1},
    {kBoardQMX50, 'I', 16, 16, 2, 10, 1},
    {kBoardQMX50, 'I', 32, 16, 3, 10, 1},
    {kBoardQMX50, 'I', 48, 16, 4, 10, 1},
    {kBoardQMX50, 'I', 64, 1, 5, 7, 1},
    {kBoardQMX50, 'I', 65, 1, 5, 9, 1},
    {kBoardQMX50, 'I', 66, 1, 6, 7, 1},
    {kBoardQMX50, 'I', 67, 1, 6, 9, 1},
    {kBoardQMX50, 'O', 0, 8, 1, 2, 1},
    {kBoardQMX50, 'O', 8, 8, 2, 2, 1},
    {kBoardQMX50, 'O', 16, 8, 3, 2, 1},
    {kBoardQMX50, 'O', 24, 8, 4, 2, 1},
    {kBoardQMX50, 'O', 32, 1, 5, 6, 1},
    {kBoardQMX50, 'O', 33, 1, 5, 8, 1},
    {kBoardQMX50, 'O', 34, 1, 6, 6, 1},
    {kBoardQMX50, 'O', 35, 1, 6, 8, 1},
    // Q420
    {kBoardQ420, 'I', 0, 8, 5, 1, 1},
    {kBoardQ420, 'I', 8, 8, 7, 1, 1},
    {kBoardQ420, 'I', 16, 16, 17, 10, 1},
    {kBoardQ420, 'I', 32, 16, 13, 10, 1},
    {kBoardQ420, 'I', 48, 1, 12, 8, 1},
    {kBoardQ420, 'I', 49, 1, 12, 15, 1},
    {kBoardQ420, 'I', 50, 1, 12, 7, 1},
    {kBoardQ420, 'I', 51, 1, 12, 14, 1},
    {kBoardQ420, 'I', 52, 1, 12, 6, 1},
    {kBoardQ420, 'I', 53, 1, 12, 13, 1},
    {kBoardQ420, 'I', 54, 1, 12, 9, 1},
    {kBoardQ420, 'I', 58, 1, 12, 5, 1},
    {kBoardQ420, 'I', 59, 1, 11, 4, 1},
    {kBoardQ420, 'I', 60, 1, 11, 3, 1},
    {kBoardQ420, 'I', 62, 1, 12, 12, 1},
    {kBoardQ420, 'O', 0, 8, 4, 1, 1},
    {kBoardQ420, 'O', 8, 8, 17, 2, 1},
    {kBoardQ420, 'O', 16, 8, 13, 2, 1},
    // Q330
    {kBoardQ330, 'I', 0, 6, 4, 1, 1},
    {kBoardQ330, 'O', 0, 4, 3, 1, 1},
    // Pordell
    {kBoardPordell, 'I', 0, 8, 5, 8, -1},
    {kBoardPordell, 'O', 0, 4, 4, 8, -1},
    {kBoardPordell, 'O', 7, 1, 11, 2, 1},
    // QN70
    {kBoardQN70, 'I', 0, 8, 8, 8, -1},
    {kBoardQN70, 'I', 16, 16, 1, 10, 1},
    {kBoardQN70, 'O', 0, 4, 6, 8, -1},
    {kBoardQN70, 'O', 8, 8, 1, 2, 1},
};

// A label that no run can express, because the point reaches several pins or a relay's pair of
// contacts.
struct Named {
  uint16_t board;
  char kind;
  int index;
  const char* label;
};

constexpr Named kNamedLabels[] = {
    {kBoardQ310, 'I', 48, "J12-10, J7-14"},
    {kBoardQ310, 'I', 49, "J12-11, J7-15"},
    {kBoardQ310, 'I', 50, "J12-12, J7-16"},
    {kBoardQ310, 'I', 51, "J12-13, J7-21"},
    {kBoardQ310, 'I', 52, "J12-14, J7-22"},
    {kBoardQ310, 'I', 53, "J12-15, J6-23"},
    {kBoardQ310, 'I', 54, "J12-16, J6-24"},
    {kBoardQ310, 'O', 30, "J12-8, J6-25"},
    {kBoardQ310, 'O', 31, "J12-9, J6-26"},
    {kBoardQ420, 'O', 29, "J8-3, J8-4 relay"},
    {kBoardQ420, 'O', 30, "J8-5, J8-6 relay"},
    {kBoardQ420, 'O', 31, "J8-7, J8-8 relay"},
    {kBoardQ330, 'O', 6, "J6-3, J8-3, J10-3, J12-3"},
    {kBoardPordell, 'O', 4, "J4-3, J4-4 relay"},
    {kBoardPordell, 'O', 5, "J4-1, J4-2 relay"},
    {kBoardPordell, 'O', 6, "J12-4, J12-12, J12-20, J12-28"},
    {kBoardQN70, 'O', 4, "J6-3, J6-4 relay"},
    {kBoardQN70, 'O', 5, "J6-1, J6-2 relay"},
};

std::vector<BoardPinLabel> buildLabelTable() {
  std::vector<BoardPinLabel> rows;
  // 412 is the number of rows the two tables yield now. After a change to them a stale figure
  // costs a reallocation or some spare room, not a wrong result.
  rows.reserve(412);
  auto add = [&](uint16_t board, char kind, int index, std::string label) {
    // Inputs 16, 17 and 19 of the QN70 share their pins with the analog adapter.
    if (board == kBoardQN70 && kind == 'I' && (index == 16 || index == 17 || index == 19))
      label += " (shared with the analog adapter)";
    // The note is added after the label is complete, so QN70 input 16 ends as "J1-10 (shared with
    // the analog adapter)", while input 18 stays "J1-12".
    rows.push_back({board, kind, index, std::move(label)});
  };
  for (const BoardModel& model : kBoards) {
    for (const char kind : {'I', 'O'}) {
      // Runs and named labels of one board and kind, in index order.
      std::map<int, std::string> labels;
      // The map is keyed by point number, so the runs may stand in any order in their table and
      // the rows still come out sorted.
      for (const Run& run : kRuns) {
        if (run.board != model.id || run.kind != kind) continue;
        for (int k = 0; k < run.count; ++k) {
          std::string label = "J";
          label += std::to_string(run.connector);
          label += '-';
          label += std::to_string(run.firstPin + k * run.step);
          labels[run.firstIndex + k] = std::move(label);
        }
      }
      // Named labels are applied after the runs, so one with the same point number would replace
      // the run's label. At present they fill holes: Q310 inputs 48 to 54 lie between the runs
      // ending at 47 and starting at 55.
      for (const Named& named : kNamedLabels) {
        if (named.board == model.id && named.kind == kind) labels[named.index] = named.label;
      }
      for (auto& [index, label] : labels) add(model.id, kind, index, label);
    }
  }
  return rows;
}

// Gives the board 96 inputs and 64 outputs whatever its label rows cover. Points without a row
// keep an empty label, which is the case for the whole of the Q410 and the Quistor, as neither has
// rows.
std::unique_ptr<BoardInfo> buildNumbered(const BoardModel& model) {
  auto board = std::make_unique<BoardInfo>();
  board->name = model.name;
  board->boardId = model.id;
  makeIoPointRange(board->inputs, "1DI", 1, 0, 96, 0);
  makeIoPointRange(board->outputs, "1DO", 1, 0, 64, 0);
  for (const BoardPinLabel& row : pinLabelTable()) {
    // A negative index must be dropped before the casts below, where it would turn into a huge
    // unsigned number.
    if (row.boardId != model.id || row.index < 0) continue;
    std::vector<IoPoint>& list = row.kind == 'I' ? board->inputs : board->outputs;
    // Uses the point number as list position. That holds because both lists started empty and were
    // filled from index 0 without gaps; another first index in the calls above would put labels on
    // the wrong points.
    if (static_cast<size_t>(row.index) < list.size()) list[static_cast<size_t>(row.index)].label = row.label;
  }
  return board;
}

BoardInfo buildDefaultBoard() {
  BoardInfo board;
  board.name = "R56";
  board.boardId = kBoardR56;
  makeIoPointRange(board.inputs, "1DI", 1, 0, 16, 0);
  // Labels count from one while point names count from zero: index 7 is "DI.07" with label "J1
  // Input 8", and index 8 is "DI.08" with label "J3 Input 9".
  for (IoPoint& p : board.inputs)
    p.label = std::string(p.index < 8 ? "J1" : "J3") + " Input " + std::to_string(p.index + 1);
  // From here position and point number differ: ALRM is the 17th entry (position 16) but has index
  // 62. Code that walks this list has to go by the index field or the short name.
  board.inputs.push_back(makeIoPoint(62, "ALRM", "1DI.ALRM", "J12 Drive Fault Input", "DI"));
  board.inputs.push_back(makeIoPoint(63, "ESTP", "1DI.ESTP", "J6 ESTOP Input", "DI"));
  makeIoPointRange(board.outputs, "1DO", 1, 0, 8, 0);
  for (IoPoint& p : board.outputs) p.label = "J10 Output " + std::to_string(p.index + 1);
  // The named outputs continue the count at 8, directly after the numbered 0 to 7.
  board.outputs.push_back(makeIoPoint(8, "HwEN", "1DO.HwEN", "J12 Hardware Enable", "DO"));
  board.outputs.push_back(makeIoPoint(9, "FE", "1DO.FE", "J5 Spindle Forward", "DO"));
  board.outputs.push_back(makeIoPoint(10, "RE", "1DO.RE", "J5 Spindle Reverse", "DO"));
  board.outputs.push_back(makeIoPoint(11, "DrEN", "1DO.DrEN", "J12 Drive Enable", "DO"));
  board.outputs.push_back(makeIoPoint(12, "FIO", "1DO.FIO", "J7 Fast I/O", "DO"));
  return board;
}

// Every description is built at first use, all at once under the static's
// own initialisation guard, and never changed afterwards.
const std::map<uint16_t, std::unique_ptr<BoardInfo>>& numberedBoards() {
  static const std::map<uint16_t, std::unique_ptr<BoardInfo>> boards = [] {
    std::map<uint16_t, std::unique_ptr<BoardInfo>> built;
    for (const BoardModel& model : kBoards) {
      // The R56 is left out because defaultBoard() holds its only description; a second one here
      // would give the same board two addresses.
      if (model.id != kBoardR56) built.emplace(model.id, buildNumbered(model));
    }
    return built;
  }();
  return boards;
}

}  // namespace

const std::vector<BoardPinLabel>& pinLabelTable() {
  static const std::vector<BoardPinLabel> table = buildLabelTable();
  return table;
}

const BoardInfo& defaultBoard() {
  static const BoardInfo board = buildDefaultBoard();
  return board;
}

// Answers the R56 from defaultBoard() before touching the map, so asking for it does not build the
// other boards.
const BoardInfo* boardById(uint16_t id) {
  if (id == kBoardR56) return &defaultBoard();
  const auto& boards = numberedBoards();
  const auto it = boards.find(id);
  return it == boards.end() ? nullptr : it->second.get();
}

// Tries the default board's name, then the model rows, then the aliases, so a model name would win
// over an equal alias.
const BoardInfo* boardByName(const std::string& name) {
  if (name == defaultBoard().name) return &defaultBoard();
  for (const BoardModel& model : kBoards) {
    if (name == model.name) return boardById(model.id);
  }
  for (const BoardAlias& alias : kAliases) {
    if (name == alias.name) return boardById(alias.id);
  }
  return nullptr;
}

std::string boardName(uint16_t id) {
  const BoardModel* model = modelById(id);
  return model ? model->name : "";
}

// Only ids with an alias row get the addition: the Q310 stays "Q310". The early return keeps an
// alias from being appended to a missing name.
std::string boardNameWithAlias(uint16_t id) {
  std::string name = boardName(id);
  if (name.empty()) return name;
  for (const BoardAlias& alias : kAliases) {
    if (alias.id == id) name += std::string(" / ") + alias.name;
  }
  return name;
}

std::vector<uint16_t> boardIdList() {
  std::vector<uint16_t> ids;
  for (const BoardModel& model : kBoards) ids.push_back(model.id);
  return ids;
}

// Equal strings match even when the catalogue knows neither. Different strings must both resolve,
// so "R55" and "R56" match, whereas two different unknown names do not, although both lookups give
// null.
bool sameBoardInfo(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const BoardInfo* x = boardByName(a);
  const BoardInfo* y = boardByName(b);
  return x != nullptr && y != nullptr && x->boardId == y->boardId;
}

// Gives 0 for an unknown id and also for the Q410 and QN70 rows, which hold 0, so 0 alone does not
// show that the id is unknown.
uint16_t fpgaVersionForBoard(uint16_t id) {
  const BoardModel* model = modelById(id);
  return model ? model->fpga : 0;
}

// The short name is built from group and pin, so "DO" and "HwEN" give "DO.HwEN", the form that
// bindings are matched against. The full name is taken as passed and not checked against it.
IoPoint makeIoPoint(int index, const std::string& pin, const std::string& fullName, const std::string& label,
                    const std::string& group) {
  IoPoint point;
  point.index = index;
  point.named = 1;
  point.pin = pin;
  point.fullName = fullName;
  point.label = label;
  point.shortName = group + "." + pin;
  return point;
}

// Appends to the list without clearing it; a count of zero or less adds nothing. With prefix
// "1DI", bank 1 and both starts at 0, the sixth point gets index 5, pin "05", full name
// "1DI.01.05" and short name "DI.05". Labels are left empty for the caller to fill.
void makeIoPointRange(std::vector<IoPoint>& points, const std::string& prefix, int bank, int firstIndex,
                      int count, int firstNumber) {
  // Any prefix without "DI" in it counts as outputs.
  const std::string group = prefix.find("DI") != std::string::npos ? "DI" : "DO";
  for (int k = 0; k < count; ++k) {
    const int number = firstNumber + k;
    char pin[16], full[64], shortName[32];
    std::snprintf(pin, sizeof pin, "%02d", number);
    std::snprintf(full, sizeof full, "%s.%02d.%02d", prefix.c_str(), bank, number);
    std::snprintf(shortName, sizeof shortName, "%s.%02d", group.c_str(), number);
    IoPoint point;
    point.index = firstIndex + k;
    point.named = 0;
    point.pin = pin;
    point.fullName = full;
    point.shortName = shortName;
    points.push_back(std::move(point));
  }
}

}  // namespace bxtarvik
