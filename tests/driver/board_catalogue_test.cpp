// The board catalogue and the card's I/O device in the planner's catalogue.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "link/board_catalogue.h"
#include "link/card_io_points.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Checks the board descriptions, and the devices and points that CardIoPoints registers in a
// planner's I/O catalogue. The first tests look boards up by id or name and compare their pins,
// labels and versions. The CardIoDevice fixture then creates a planner, registers one board as the
// card and the other models as not connected, and reads the outcome back through the bxAPI_io
// calls. The last tests cover the fallback for unknown ids and the check of motor channels against
// the card's counts.
int labelled(const std::vector<IoPoint>& points) {
  int n = 0;
  for (const IoPoint& p : points) n += !p.label.empty();
  return n;
}

TEST(BoardCatalogue, DefaultBoard) {
  const BoardInfo* r56 = boardById(kBoardR56);
  // The addresses are compared, not the contents: a lookup by id must return the very object that
  // defaultBoard() refers to.
  ASSERT_EQ(r56, &defaultBoard());
  EXPECT_EQ(r56->name, "R56");
  ASSERT_EQ(r56->inputs.size(), 18u);
  ASSERT_EQ(r56->outputs.size(), 13u);
  // Short names count from 0 and labels from 1, so DI.00 is "Input 1" and position 15 is "Input
  // 16".
  EXPECT_EQ(r56->inputs[0].shortName, "DI.00");
  EXPECT_EQ(r56->inputs[0].fullName, "1DI.01.00");
  EXPECT_EQ(r56->inputs[0].label, "J1 Input 1");
  EXPECT_EQ(r56->inputs[15].label, "J3 Input 16");
  // A point's position in the list is not its index: the stop input sits at position 17 but has
  // index 63. Code that needs the number must read the index field.
  EXPECT_EQ(r56->inputs[17].index, 63);
  EXPECT_EQ(r56->inputs[17].shortName, "DI.ESTP");
  EXPECT_EQ(r56->inputs[17].fullName, "1DI.ESTP");
  EXPECT_EQ(r56->inputs[17].label, "J6 ESTOP Input");
  EXPECT_EQ(r56->inputs[16].shortName, "DI.ALRM");
  EXPECT_EQ(r56->inputs[16].named, 1);
  EXPECT_EQ(r56->outputs[7].label, "J10 Output 8");
  EXPECT_EQ(r56->outputs[8].shortName, "DO.HwEN");
  EXPECT_EQ(r56->outputs[8].index, 8);
  EXPECT_EQ(r56->outputs[12].label, "J7 Fast I/O");
}

TEST(BoardCatalogue, NumberedBoardsAndLabels) {
  EXPECT_EQ(pinLabelTable().size(), 412u);
  const BoardInfo* q310 = boardById(kBoardQ310);
  ASSERT_NE(q310, nullptr);
  ASSERT_EQ(q310->inputs.size(), 96u);
  ASSERT_EQ(q310->outputs.size(), 64u);
  // Points without a label are still listed: 64 of the 96 inputs have one, and DI.64 below has its
  // name all the same.
  EXPECT_EQ(labelled(q310->inputs), 64);
  EXPECT_EQ(labelled(q310->outputs), 34);
  EXPECT_EQ(q310->inputs[0].label, "J8-10");
  EXPECT_EQ(q310->inputs[47].label, "J11-25");
  // A point wired to two connectors has both pins in one label, separated by a comma.
  EXPECT_EQ(q310->inputs[48].label, "J12-10, J7-14");
  EXPECT_EQ(q310->inputs[63].label, "J12-25");
  EXPECT_EQ(q310->outputs[30].label, "J12-8, J6-25");
  EXPECT_EQ(q310->outputs[33].label, "J1-2");
  EXPECT_EQ(q310->inputs[64].shortName, "DI.64");
  EXPECT_EQ(q310->outputs[5].fullName, "1DO.01.05");

  struct Case {
    uint16_t id;
    char kind;
    int index;
    const char* label;
  };
  // An empty label means that the point exists but has no pin text. Pin numbers need not rise with
  // the index: on the Pordell board, input 0 is J5-8 and input 7 is J5-1.
  const Case cases[] = {
      {kBoardQMX50, 'I', 63, "J4-25"},
      {kBoardQMX50, 'I', 67, "J6-9"},
      {kBoardQMX50, 'O', 31, "J4-9"},
      {kBoardQ420, 'I', 62, "J12-12"},
      {kBoardQ420, 'I', 61, ""},
      {kBoardQ420, 'O', 31, "J8-7, J8-8 relay"},
      {kBoardQ330, 'I', 5, "J4-6"},
      {kBoardQ330, 'O', 4, ""},
      {kBoardQ330, 'O', 6, "J6-3, J8-3, J10-3, J12-3"},
      {kBoardPordell, 'I', 0, "J5-8"},
      {kBoardPordell, 'I', 7, "J5-1"},
      {kBoardPordell, 'O', 3, "J4-5"},
      {kBoardQN70, 'I', 16, "J1-10 (shared with the analog adapter)"},
      {kBoardQN70, 'I', 18, "J1-12"},
      {kBoardQN70, 'O', 15, "J1-9"},
      {kBoardQ320, 'I', 53, "J6-23"},
      {kBoardQ410, 'I', 0, ""},
  };
  for (const Case& c : cases) {
    const BoardInfo* b = boardById(c.id);
    ASSERT_NE(b, nullptr);
    const auto& list = c.kind == 'I' ? b->inputs : b->outputs;
    // The subscript is not range checked, so an index added to the table must lie within that
    // board's list.
    EXPECT_EQ(list[static_cast<size_t>(c.index)].label, c.label) << b->name << " " << c.kind << c.index;
  }
  EXPECT_EQ(boardById(kBoardQ330)->inputs.size(), 96u);
}

TEST(BoardCatalogue, NamesAliasesAndVersions) {
  EXPECT_EQ(boardById(0), nullptr);
  EXPECT_EQ(boardById(0x1234), nullptr);
  EXPECT_EQ(boardName(0x1234), "");
  EXPECT_EQ(fpgaVersionForBoard(0x1234), 0);
  // Version 0 does not prove that an id is unknown: these two boards are in the catalogue and give
  // 0 as well.
  EXPECT_EQ(fpgaVersionForBoard(kBoardQ410), 0);
  EXPECT_EQ(fpgaVersionForBoard(kBoardQN70), 0);
  EXPECT_EQ(fpgaVersionForBoard(kBoardQ310), 0x9DC8);
  EXPECT_EQ(boardByName("R55"), boardByName("R56"));
  // Names are matched with their case, so "q310" finds nothing although Q310 exists.
  EXPECT_EQ(boardByName("q310"), nullptr);
  EXPECT_EQ(boardByName("Quistor")->boardId, kBoardQuistor);
  EXPECT_EQ(boardNameWithAlias(kBoardR56), "R56 / R55");
  EXPECT_EQ(boardNameWithAlias(kBoardQ310), "Q310");
  EXPECT_EQ(boardNameWithAlias(0), "");
  // Different texts match when they name the same board, as the alias R55 and R56 do.
  EXPECT_TRUE(sameBoardInfo("R55", "R56"));
  EXPECT_TRUE(sameBoardInfo("Modbus1", "Modbus1"));
  EXPECT_FALSE(sameBoardInfo("Q310", "Q320"));
  EXPECT_FALSE(sameBoardInfo("Modbus1", "Q310"));
  EXPECT_EQ(boardIdList().size(), 10u);
}

TEST(BoardCatalogue, FirstUseFromManyThreadsSeesOneDescription) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed. The joins make the writes visible to the checks.
  std::vector<const BoardInfo*> seen(8);
  // i is captured by value because the loop goes on changing it while the threads run; the vector
  // is captured by reference.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = boardById(i % 2 ? kBoardQN70 : kBoardQ420); });
  for (auto& t : threads) t.join();
  // Even slots hold one board and odd slots the other, so each is compared with the first of its
  // parity: slot 5 with slot 1, slot 6 with slot 0.
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]);
}

class CardIoDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    io_ = bxAPI_tp_io(tp_);
    points_ = std::make_unique<CardIoPoints>(tp_);
  }
  void TearDown() override {
    // The points were built on tp_, so they are released before the planner is destroyed.
    points_.reset();
    bxAPI_tp_destroy(tp_);
  }
  // As a connection registers them: the card's device, then the boards not connected.
  void registerBoard(const BoardInfo& board, const CardInfo& card = {}, const DriverConfig& config = {}) {
    points_->registerCard(board, card, config.spindles, config.laserKind);
    points_->registerAbsentBoards(board);
  }
  std::set<std::string> devices() {
    std::set<std::string> names;
    for (int i = 0; i < bxAPI_io_device_count(io_); ++i) names.insert(bxAPI_io_device_name(io_, i));
    return names;
  }
  // Returns an empty text when no device has this name, so a missing device fails a comparison
  // with its expected display name.
  std::string display(const std::string& device) {
    for (int i = 0; i < bxAPI_io_device_count(io_); ++i)
      if (device == bxAPI_io_device_name(io_, i)) return bxAPI_io_device_display(io_, i);
    return "";
  }
  bool has(const std::string& path) {
    return bxAPI_io_find_point_path(io_, path.c_str(), nullptr) != nullptr;
  }

  BxTP* tp_ = nullptr;
  BxIO* io_ = nullptr;
  std::unique_ptr<CardIoPoints> points_;
};

TEST_F(CardIoDevice, BeforeASessionTheDefaultBoardAndEveryOtherModel) {
  DriverConfig config;
  config.laserKind = LaserKind::Pwm;
  // Slot 1 has an output and becomes SpindleAux01; slot 2 has none, so no SpindleAux02 is
  // registered and its entry in auxSpindleActual() stays null.
  config.spindles.resize(3);
  config.spindles[1].output = SpindleOutputKind::Volts0To10;
  config.spindles[2].output = SpindleOutputKind::None;
  const BoardInfo& board = boardOrDefault(0);  // no board in session
  registerBoard(board, {}, config);
  EXPECT_EQ(display("R56"), "TARVIK R56");
  EXPECT_EQ(display("Q310"), "TARVIK Q310 (not connected)");
  EXPECT_EQ(display("SpindleAux01"), "Aux spindle 1");
  EXPECT_EQ(devices().count("SpindleAux02"), 0u);
  EXPECT_EQ(display("Ladder"), "Tarvik ladder (Brennix device)");
  for (const uint16_t id : boardIdList()) {
    if (id == kBoardR56) continue;
    EXPECT_EQ(display(boardName(id)), "TARVIK " + boardName(id) + " (not connected)");
  }
  EXPECT_EQ(points_->inputs().size(), 18u);
  EXPECT_EQ(points_->outputs().size(), 13u);
  EXPECT_EQ(points_->inputs()[17].index, 63);
  // The default CardInfo carries no valid counts, so fixed sizes apply: 8 analog outputs end at
  // AO.07, and 12 encoders and 12 motors end at number 11.
  EXPECT_EQ(points_->analogOutputCount(), 8);
  EXPECT_TRUE(has("R56/AO.07"));
  EXPECT_TRUE(has("R56/AI.15"));
  EXPECT_TRUE(has("R56/Encoder11"));
  EXPECT_FALSE(has("R56/Encoder12"));
  EXPECT_TRUE(has("R56/Motor11.FollowError"));
  EXPECT_FALSE(has("R56/Motor12.FollowError"));
  EXPECT_TRUE(has("R56/LASER.TEST_PCT"));
  EXPECT_TRUE(has("R56/DI.ESTP"));
  EXPECT_TRUE(has("Q310/DI.95"));
  EXPECT_TRUE(has("Q310/AI.00"));
  EXPECT_TRUE(has("Ladder/CW49"));
  EXPECT_TRUE(has("SpindleAux01/RPMCommand"));
  EXPECT_NE(points_->auxSpindleActual()[1], nullptr);
  EXPECT_EQ(points_->auxSpindleActual()[2], nullptr);
  EXPECT_EQ(bxAPI_io_diag_get(io_, bxdiag::kEcatDevices), 0);
  EXPECT_EQ(outputPinNumber(board, "DO.HwEN"), 8);
  // 0xFFFF is the answer for no such output; an input's name and an empty name both give it.
  EXPECT_EQ(outputPinNumber(board, "DI.00"), 0xFFFF);
  EXPECT_EQ(outputPinNumber(board, ""), 0xFFFF);
}

TEST_F(CardIoDevice, AQ310InSessionWithTheCardsCounts) {
  CardInfo card;
  // With valid set, the counts below replace the fixed sizes. Numbering starts at 0, so 6 motors
  // end at Motor5, 4 encoders at Encoder3 and 2 analog outputs at AO.01.
  card.valid = true;
  card.motorCount = 6;
  card.encoderCount = 4;
  card.dacCount = 2;
  const BoardInfo& board = boardOrDefault(kBoardQ310);
  registerBoard(board, card);
  EXPECT_EQ(display("Q310"), "TARVIK Q310");
  EXPECT_EQ(display("R56"), "TARVIK R56 (not connected)");
  EXPECT_EQ(devices().count("Ladder"), 0u);  // no ladder engine on this board
  EXPECT_EQ(points_->inputs().size(), 96u);
  EXPECT_EQ(points_->outputs().size(), 64u);
  EXPECT_EQ(points_->analogOutputCount(), 2);
  EXPECT_EQ(points_->analogOutputs().size(), 2u);
  EXPECT_TRUE(has("Q310/AO.01"));
  EXPECT_FALSE(has("Q310/AO.02"));
  EXPECT_TRUE(has("Q310/Encoder3"));
  EXPECT_FALSE(has("Q310/Encoder4"));
  EXPECT_TRUE(has("Q310/Motor5.FollowError"));
  EXPECT_FALSE(has("Q310/Motor6.FollowError"));
  // A board that is not connected still has its points registered, so paths to them can be found.
  EXPECT_TRUE(has("R56/DI.ALRM"));
  EXPECT_EQ(outputPinNumber(board, "DO.40"), 40);
  EXPECT_EQ(outputPinNumber(board, "DO.HwEN"), 0xFFFF);
}

TEST(CardIoBoards, UnknownIdsFallBackToTheDefaultBoard) {
  EXPECT_EQ(&boardOrDefault(0), &defaultBoard());
  // boardById() returns null for this id; boardOrDefault() turns that into a usable reference.
  EXPECT_EQ(&boardOrDefault(0x1234), &defaultBoard());
  EXPECT_EQ(&boardOrDefault(kBoardQ310), boardById(kBoardQ310));
}

TEST(CardIoBoards, MotorChannelsAgainstTheCardsCounts) {
  MotorRecord analog;
  analog.outputType = MotorOutputKind::kAnalog;
  analog.outputId = 1;
  CardInfo card;
  // Until the card's counts are valid the check lets a channel through, even with board id 0 and
  // all counts unset.
  EXPECT_TRUE(motorChannelExists(analog, 0, card));  // no valid counts yet
  card.valid = true;
  EXPECT_FALSE(motorChannelExists(analog, kBoardQ310, card));  // analog motors only on a QMX50
  card.dacCount = 1;
  // outputId counts from 0, so id 1 needs at least two DACs: a count of 1 fails and 2 passes.
  EXPECT_FALSE(motorChannelExists(analog, kBoardQMX50, card));
  card.dacCount = 2;
  EXPECT_TRUE(motorChannelExists(analog, kBoardQMX50, card));
  // A record with its default output type is checked against stepgenCount instead: with 6
  // generators, id 6 is one too far and id 5 is the last.
  MotorRecord step;
  step.outputId = 6;
  card.stepgenCount = 6;
  EXPECT_FALSE(motorChannelExists(step, kBoardQMX50, card));
  step.outputId = 5;
  EXPECT_TRUE(motorChannelExists(step, kBoardQMX50, card));
}

}  // namespace
}  // namespace drivertest
