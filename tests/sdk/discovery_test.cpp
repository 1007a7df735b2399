// Listing controllers through the SDK, against a stand-in for the card
// driver's search that returns canned answers and touches no network. Each
// case loads its own copy of libbrennix_sdk.so from a folder of the test's
// making, whose drivers folder holds the stand-in (or not), because the SDK
// loads the search module once per process and keeps it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "bx_driver.h"
#include "sdk/sdk_copy.h"
#include "sdk/sdk_fixture.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

std::string stub_module(const char* folder) {
  return std::string(BX_SDK_LIB_DIR) + "/" + folder + "/tarvik_driver.so";
}

// The stand-in that a copy loads, reached through its stub_ exports.
class CannedSearch {
 public:
  // The path must be that of the module in the copy's own drivers folder. The loader keeps one
  // image per file, so answers set through this handle are the ones the SDK's search gives back.
  // The checks are EXPECT_ because the fatal ASSERT_ macros cannot be used in a constructor.
  explicit CannedSearch(const std::string& path) {
    EXPECT_TRUE(lib_.open(path)) << lib_.error();
    answers_ = reinterpret_cast<decltype(answers_)>(lib_.symbol("stub_discover_answers"));
    report_ = reinterpret_cast<decltype(report_)>(lib_.symbol("stub_discover_report"));
    calls_ = reinterpret_cast<decltype(calls_)>(lib_.symbol("stub_discover_calls"));
    EXPECT_TRUE(answers_ && report_ && calls_);
  }
  // Callers pass temporaries that end with the statement, so the stub has to take what it needs
  // before it returns. An empty list means nothing is found.
  void answer(const std::vector<DiscoveredBoard>& boards) {
    answers_(boards.data(), static_cast<int>(boards.size()));
  }
  // Sets the count the stub claims apart from the records it holds, which lets a case make the two
  // disagree. Later cases rely on answer() alone for their count, so that call has to replace this
  // one.
  void report(int count) { report_(count); }
  // Returns the running number of searches and, through the pointers, the limits the last one was
  // given. Either pointer may be null.
  int calls(int* max = nullptr, int* timeout = nullptr) { return calls_(max, timeout); }

 private:
  bx::platform::DynamicLibrary lib_;
  void (*answers_)(const DiscoveredBoard*, int) = nullptr;
  void (*report_)(int) = nullptr;
  int (*calls_)(int*, int*) = nullptr;
};

// Zeroing first leaves bootloader, inUse and owner clear for cases that do not set them, and ends
// both strings, since strncpy copies at most one byte less than the array. A board_id of 0 also
// makes the board unknown.
DiscoveredBoard board(const char* ip, uint32_t serial, uint32_t firmware = 0x0651, uint32_t board_id = 7,
                      const char* name = "T7 (Tarvik 7)") {
  DiscoveredBoard b;
  std::memset(&b, 0, sizeof b);
  std::strncpy(b.address, ip, sizeof b.address - 1);
  b.serial = serial;
  b.boardId = board_id;
  b.firmware = firmware;
  b.fpga = 0x21;
  b.boardKnown = board_id != 0 ? 1 : 0;
  std::strncpy(b.boardName, name, sizeof b.boardName - 1);
  return b;
}

// Fills the records with 0x5A so that untouched() can tell which ones the SDK wrote. Only the
// first gets a valid size; n must be at least 1.
std::vector<BxSdkBoard> sized(int n) {
  std::vector<BxSdkBoard> out(static_cast<size_t>(n));
  std::memset(out.data(), 0x5A, out.size() * sizeof(BxSdkBoard));
  out[0].size = sizeof(BxSdkBoard);
  return out;
}

// Skips the leading size member, which sized() sets in the first record, and so relies on size
// being first in the struct. Every other byte must still hold the fill, padding included.
bool untouched(const BxSdkBoard& b) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = sizeof b.size; i < sizeof b; ++i) {
    if (bytes[i] != 0x5A) return false;
  }
  return true;
}

// One copy with the canned search and the dry-run driver, shared by the cases
// that need a working search.
class SdkDiscover : public ::testing::Test {
 protected:
  // The drivers go into the copy's folder before CannedSearch opens the search module from there.
  static void SetUpTestSuite() {
    sdk_ = new SdkCopy;
    sdk_->add_driver(stub_module("discovery_stub"), "tarvik_driver.so");
    sdk_->add_driver(drivers_dir() + "/dryrun_driver.so", "dryrun_driver.so");
    sdk_->load();
    search_ = new CannedSearch(sdk_->search_module());
  }
  // The search handle goes first, as its library lies in the folder that belongs to the copy.
  static void TearDownTestSuite() {
    delete search_;
    delete sdk_;
  }
  // The stub's answers outlive a case because the copy is shared, so they are emptied here;
  // BadArguments counts on finding none.
  void TearDown() override { search_->answer({}); }

  static SdkCopy* sdk_;
  static CannedSearch* search_;
};

SdkCopy* SdkDiscover::sdk_ = nullptr;
CannedSearch* SdkDiscover::search_ = nullptr;

TEST_F(SdkDiscover, CountsWithoutRecordsAndPassesTheTimeOut) {
  search_->answer({board("10.77.0.2", 1), board("10.77.0.3", 2)});
  EXPECT_EQ(sdk_->discover(nullptr, 0, 0), 2);
  int max = 0, timeout = 0;
  search_->calls(&max, &timeout);
  // The driver is asked for 64 records even though the caller offered room for none.
  EXPECT_EQ(max, 64);
  EXPECT_EQ(timeout, 500) << "0 means the default";
  EXPECT_EQ(sdk_->discover(nullptr, 0, -3), 2);
  search_->calls(&max, &timeout);
  EXPECT_EQ(timeout, 500);
  EXPECT_EQ(sdk_->discover(nullptr, 0, 1234), 2);
  search_->calls(&max, &timeout);
  EXPECT_EQ(timeout, 1234) << "the driver keeps it within its range";
}

TEST_F(SdkDiscover, RecordsCarryTheDriversFields) {
  DiscoveredBoard loader = board("10.77.0.9", 77, 0x0102, 0, "");
  loader.bootloader = 1;
  DiscoveredBoard held = board("10.77.0.4", 4);
  held.inUse = 1;
  std::strncpy(held.owner, "bench-pc:4711 (other tool)", sizeof held.owner - 1);
  search_->answer({board("192.168.100.200", 123456, 0x0651, 7, "T7 (Tarvik 7)"), loader, held});
  auto out = sized(4);
  ASSERT_EQ(sdk_->discover(out.data(), 4, 0), 3);

  EXPECT_EQ(out[0].size, static_cast<int>(sizeof(BxSdkBoard)));
  EXPECT_STREQ(out[0].ip, "192.168.100.200");
  EXPECT_EQ(out[0].serial, 123456u);
  EXPECT_EQ(out[0].board_id, 7u);
  EXPECT_DOUBLE_EQ(out[0].firmware, 6.51);
  EXPECT_EQ(out[0].fpga, 0x21u);
  EXPECT_STREQ(out[0].board_name, "T7 (Tarvik 7)");
  EXPECT_EQ(out[0].board_known, 1);
  EXPECT_EQ(out[0].bootloader, 0);
  EXPECT_EQ(out[0].duplicate_ip, 0);
  EXPECT_EQ(out[0].in_use, 0);
  EXPECT_STREQ(out[0].in_use_by, "");
  EXPECT_EQ(out[0].reserved0, 0u);
  EXPECT_EQ(out[0].reserved1, 0u);

  EXPECT_EQ(out[1].size, static_cast<int>(sizeof(BxSdkBoard))) << "every filled record gets its size";
  EXPECT_EQ(out[1].bootloader, 1);
  EXPECT_EQ(out[1].board_id, 0u);
  EXPECT_EQ(out[1].board_known, 0);
  EXPECT_STREQ(out[1].board_name, "");

  EXPECT_EQ(out[2].in_use, 1);
  EXPECT_STREQ(out[2].in_use_by, "bench-pc:4711 (other tool)");
  EXPECT_TRUE(untouched(out[3]));
}

// The hex digits are read as decimal ones. With a leading zero digit the last two are the
// fraction, so 0x0310 gives 3.10; otherwise the last three are, so 0x1101 gives 1.101.
TEST_F(SdkDiscover, FirmwareWords) {
  const std::pair<uint32_t, double> words[] = {
      {0x0123, 1.23}, {0x0310, 3.1}, {0x0651, 6.51}, {0x0099, 0.99}, {0x1101, 1.101}, {0x2345, 2.345},
  };
  for (const auto& [word, number] : words) {
    search_->answer({board("10.77.0.2", 1, word)});
    auto out = sized(1);
    ASSERT_EQ(sdk_->discover(out.data(), 1, 0), 1);
    EXPECT_DOUBLE_EQ(out[0].firmware, number) << std::hex << word;
  }
}

TEST_F(SdkDiscover, MoreAnswersThanRoomFillOnlyTheRoom) {
  search_->answer({board("10.77.0.2", 1), board("10.77.0.3", 2), board("10.77.0.4", 3)});
  auto out = sized(2);
  // The return value is the number found, not the number written: three answers with room for one
  // give 3, and the second record stays as it was.
  ASSERT_EQ(sdk_->discover(out.data(), 1, 0), 3);
  EXPECT_STREQ(out[0].ip, "10.77.0.2");
  EXPECT_TRUE(untouched(out[1]));
}

TEST_F(SdkDiscover, AnswersSharingAnAddressAreMarked) {
  search_->answer(
      {board("10.77.0.2", 1), board("10.77.0.5", 2), board("10.77.0.2", 3), board("10.77.0.20", 4)});
  auto out = sized(4);
  ASSERT_EQ(sdk_->discover(out.data(), 4, 0), 4);
  EXPECT_EQ(out[0].duplicate_ip, 1);
  EXPECT_EQ(out[1].duplicate_ip, 0);
  EXPECT_EQ(out[2].duplicate_ip, 1);
  EXPECT_EQ(out[3].duplicate_ip, 0) << "10.77.0.20 only begins like 10.77.0.2";

  // A duplicate beyond the room still counts.
  out = sized(1);
  // The only record returned shares its address with the third answer, so marking has to compare
  // all the answers before the list is cut to the caller's room.
  ASSERT_EQ(sdk_->discover(out.data(), 1, 0), 4);
  EXPECT_EQ(out[0].duplicate_ip, 1);
}

TEST_F(SdkDiscover, TheDriversCountIsKeptWithinTheRecords) {
  search_->answer({board("10.77.0.2", 1), board("10.77.0.3", 2)});
  // Two records are held but 100 are claimed; the SDK cuts that to the 64 it asked for. The third
  // record is therefore filled, from an entry the stub never wrote, and must come out blank.
  search_->report(100);
  auto out = sized(3);
  ASSERT_EQ(sdk_->discover(out.data(), 3, 0), 64);
  EXPECT_STREQ(out[1].ip, "10.77.0.3");
  EXPECT_EQ(out[2].size, static_cast<int>(sizeof(BxSdkBoard))) << "a record the driver left empty";
  EXPECT_STREQ(out[2].ip, "");

  // A negative count is taken as nothing found, so no record is written.
  search_->report(-5);
  out = sized(3);
  EXPECT_EQ(sdk_->discover(out.data(), 3, 0), 0);
  EXPECT_TRUE(untouched(out[0]));
}

TEST_F(SdkDiscover, NothingFoundLeavesTheRecordsAndTheLastError) {
  // Leaves an error text behind first, so that a search which wrongly cleared or replaced it would
  // show.
  sdk_->fail_something();
  const std::string before = sdk_->error();
  ASSERT_FALSE(before.empty());
  auto out = sized(2);
  EXPECT_EQ(sdk_->discover(out.data(), 2, 0), 0);
  EXPECT_TRUE(untouched(out[0]));
  EXPECT_TRUE(untouched(out[1]));
  search_->answer({board("10.77.0.2", 1)});
  EXPECT_EQ(sdk_->discover(out.data(), 2, 0), 1);
  EXPECT_EQ(sdk_->error(), before) << "a search that works clears nothing";
}

TEST_F(SdkDiscover, BadArguments) {
  // The stub is shared by the suite and has counted earlier cases, so only the difference is
  // compared.
  const int calls = search_->calls();
  auto out = sized(2);
  const struct {
    BxSdkBoard* out;
    int max;
    const char* text;
  } cases[] = {
      {out.data(), -1, "bx_sdk_discover: out is NULL or max is negative."},
      {nullptr, 2, "bx_sdk_discover: out is NULL or max is negative."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk_->discover(c.out, c.max, 0), BX_SDK_E_ARG);
    EXPECT_EQ(sdk_->error(), c.text);
  }
  // The size must match exactly: zero, one byte short and eight bytes over are all refused.
  for (const int size :
       {0, static_cast<int>(sizeof(BxSdkBoard)) - 1, static_cast<int>(sizeof(BxSdkBoard)) + 8}) {
    out[0].size = size;
    EXPECT_EQ(sdk_->discover(out.data(), 2, 0), BX_SDK_E_ARG) << size;
    EXPECT_EQ(sdk_->error(), "bx_sdk_discover: set out[0].size = sizeof(BxSdkBoard).");
  }
  out[0].size = sizeof(BxSdkBoard);
  out[1].size = 0;
  EXPECT_EQ(sdk_->discover(out.data(), 2, 0), 0) << "only the first record's size is checked";
  EXPECT_EQ(search_->calls(), calls + 1) << "refused calls do not search";
}

TEST_F(SdkDiscover, AControllerOpenHereIsInUseByThisProgram) {
  MachineFolder folder;
  BxSdkMachine* m = nullptr;
  ASSERT_EQ(sdk_->open(folder.config(), "10.77.0.7", &m), 0) << sdk_->error();
  // Same address but another serial, and already held by someone else according to the driver.
  DiscoveredBoard held_elsewhere = board("10.77.0.7", 2);
  held_elsewhere.inUse = 1;
  std::strncpy(held_elsewhere.owner, "another program", sizeof held_elsewhere.owner - 1);
  search_->answer({board("10.77.0.7", 1), held_elsewhere, board("10.77.0.8", 3)});
  auto out = sized(3);
  ASSERT_EQ(sdk_->discover(out.data(), 3, 0), 3);
  for (int i : {0, 1}) {
    EXPECT_EQ(out[i].in_use, 1) << i;
    EXPECT_STREQ(out[i].in_use_by, "this program") << i;
  }
  EXPECT_EQ(out[2].in_use, 0);
  sdk_->close(m);

  // With the machine closed, the driver's own answer shows again: the first is free and the second
  // is back with its other owner. The array can be reused because the first record still has its
  // size.
  ASSERT_EQ(sdk_->discover(out.data(), 3, 0), 3);
  EXPECT_EQ(out[0].in_use, 0);
  EXPECT_STREQ(out[0].in_use_by, "");
  EXPECT_EQ(out[1].in_use, 1);
  EXPECT_STREQ(out[1].in_use_by, "another program");
}

// Each block uses a fresh copy, since a search module that has loaded stays for the life of its
// copy.
TEST(SdkDiscoverModule, WithoutAUsableSearchModule) {
  auto out = sized(1);
  {
    SdkCopy none;
    none.load();
    EXPECT_EQ(none.discover(out.data(), 1, 0), BX_SDK_E_DRIVER);
    EXPECT_EQ(none.error(), "tarvik_driver.so is not in the \"drivers\" folder beside libbrennix_sdk.so.");
  }
  {
    SdkCopy old;
    old.add_driver(stub_module("discovery_stub_old"), "tarvik_driver.so");
    old.load();
    EXPECT_EQ(old.discover(out.data(), 1, 0), BX_SDK_E_DRIVER);
    EXPECT_EQ(
        old.error(),
        "tarvik_driver.so is too old to search the network. Use the drivers from the same SDK package.");
  }
  {
    // A file that does not load is tried again by the next search.
    SdkCopy broken;
    write_text(broken.drivers() / "tarvik_driver.so", "not a shared object\n");
    broken.load();
    EXPECT_EQ(broken.discover(out.data(), 1, 0), BX_SDK_E_DRIVER);
    const std::string text = broken.error();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    // The loader's text in the middle varies and is checked only for the module's path.
    EXPECT_EQ(text.rfind("tarvik_driver.so failed to load (", 0), 0u) << text;
    EXPECT_NE(text.find(broken.search_module()), std::string::npos) << "the loader's own text: " << text;
    EXPECT_EQ(text.substr(text.size() - 2), ").");

    fs::remove(broken.drivers() / "tarvik_driver.so");
    broken.add_driver(stub_module("discovery_stub"), "tarvik_driver.so");
    // Opened before the copy's first successful search, so the answer is in place when the SDK
    // loads the same file.
    CannedSearch search(broken.search_module());
    search.answer({board("10.77.0.2", 1)});
    EXPECT_EQ(broken.discover(out.data(), 1, 0), 1);
    EXPECT_STREQ(out[0].ip, "10.77.0.2");
  }
}

}  // namespace
