/*
 * Checks how firmware images are found in a folder, read from disk and offered for a board. The
 * tests write small generated images into a temporary folder, then either list it with
 * scanFirmwareFiles or let a BundledFirmware scan it once and pick from the result. The caller
 * supplies the job mutex along with the describe and log callbacks, and holds that mutex itself
 * around a pick. Files that are too large, malformed or not regular must be left out of the list,
 * and reading one directly must give an exact error text.
 */
#include "service/firmware_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/alloc_counter.h"
#include "support/firmware_image_writer.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace bxtarvik {
namespace {

// The revision text is the board's four hexadecimal digits followed at once by the version:
// "5E701.2.15" is board 5E70, version 1.2.15.
std::string plainImage(const std::string& revision, uint32_t seed = 1) {
  bxtest::PlainImageSpec spec;
  spec.revisionText = revision;
  spec.seed = seed;
  return bxtest::plainFirmwareImage(spec, builtInFirmwareKeys()).file;
}

std::string protectedImage(uint16_t board, uint16_t version) {
  bxtest::ProtectedImageSpec spec;
  spec.boardId = board;
  spec.version = version;
  return bxtest::protectedFirmwareImage(spec);
}

// Reduces the images to bare file names and keeps their order, so a comparison also checks the
// sorting and does not depend on the temporary folder's path.
std::vector<std::string> namesOf(const std::vector<FirmwareImage>& images) {
  std::vector<std::string> names;
  for (const auto& image : images) names.push_back(std::filesystem::path(image.path).filename().string());
  return names;
}

// The expected list has .bin before .bxb whatever the case of the extension, and plain byte order
// within each group, so "A.BIN" precedes "a.bin". Both names exist side by side, which needs a
// case-sensitive file system.
TEST(FirmwareFolder, ScanListsValidImagesBinFirstInNameOrder) {
  const bxtest::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files = {
      {"b.bin", plainImage("5E701.2.15")},  {"A.BIN", plainImage("5E701.2.16")},
      {"c.bxb", protectedImage(0x5E70, 0x1300)}, {"B.Bxb", protectedImage(0x5A50, 0x1301)},
      {"a.bin", plainImage("5A501.2.15")},  {"broken.bin", std::string(400, 'x')},
      {"short.bxb", "BXB1"},                {"notes.txt", plainImage("5E701.2.17")},
      {"x.bin2", plainImage("5E701.2.18")},
  };
  // The fixed seed keeps the order of writing repeatable while making it differ from the table, so
  // a sorted result has to come from the scan.
  std::shuffle(files.begin(), files.end(), std::mt19937(7));
  for (const auto& [name, bytes] : files) dir.write(name, bytes);
  // A directory with a matching extension must not be listed either.
  std::filesystem::create_directory(dir.path() / "folder.bin");

  const auto images = scanFirmwareFiles(dir.path().string());
  EXPECT_EQ(namesOf(images), (std::vector<std::string>{"A.BIN", "a.bin", "b.bin", "B.Bxb", "c.bxb"}));
  EXPECT_EQ(images[0].path, dir.path().string() + "/A.BIN");
}

TEST(FirmwareFolder, MissingOrUnnamedFolderHasNoImagesAndNoLogLines) {
  const bxtest::TempDir dir;
  EXPECT_TRUE(scanFirmwareFiles((dir.path() / "missing").string()).empty());
  EXPECT_TRUE(scanFirmwareFiles("").empty());

  std::mutex jobMutex;
  BundledFirmware bundled;
  int lines = 0;
  const auto describe = [](const FirmwareImage&) { return std::string("image"); };
  bundled.scan(jobMutex, (dir.path() / "missing").string(), describe, [&](const std::string&) { ++lines; });
  // A missing folder still counts as scanned; the result is simply empty and nothing is logged.
  EXPECT_TRUE(bundled.scanned());
  EXPECT_TRUE(bundled.images().empty());
  EXPECT_EQ(lines, 0);
}

TEST(FirmwareFolder, ScanRunsOnceAndLogsEveryImageAfterwards) {
  const bxtest::TempDir dir;
  dir.write("a.bin", plainImage("5E701.2.15"));
  dir.write("b.bxb", protectedImage(0x5A50, 0x1301));
  std::mutex jobMutex;
  BundledFirmware bundled;
  std::vector<std::string> logged;
  const auto describe = [](const FirmwareImage& image) { return "v" + image.versionText(); };
  const auto log = [&](const std::string& line) {
    // Logged after the lock is released.
    EXPECT_TRUE(jobMutex.try_lock());
    jobMutex.unlock();
    logged.push_back(line);
  };
  bundled.scan(jobMutex, dir.path().string(), describe, log);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "bundled firmware: v1.2.15 (" + dir.path().string() + "/a.bin)",
                        "bundled firmware: v1.3.1 (" + dir.path().string() + "/b.bxb)"}));
  // This valid image arrives after the first scan. The second call must neither add it nor log
  // again, so both counts stay at 2.
  dir.write("c.bin", plainImage("5E701.2.16"));
  bundled.scan(jobMutex, dir.path().string(), describe, log);
  EXPECT_EQ(bundled.images().size(), 2u);
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(bundled.folder(), dir.path().string());
}

TEST(FirmwareFolder, OfferPrefersLineThenHigherVersionThenListOrder) {
  const bxtest::TempDir dir;
  struct File {
    const char* name;
    std::string bytes;
  };
  bxtest::PlainImageSpec tarvik;
  tarvik.line1Tag = false;
  tarvik.line0Tag = true;
  tarvik.revisionText = "5E701.9.99";
  const File files[] = {
      {"1-tarvik.bin", bxtest::plainFirmwareImage(tarvik, builtInFirmwareKeys()).file},  // line 0, highest
      {"2-old.bin", plainImage("5E701.2.15")},
      {"3-new.bin", plainImage("5E701.3.0", 2)},
      {"4-same.bxb", protectedImage(0x5E70, 0x1300)},  // ties with 3-new.bin
      {"5-other.bin", plainImage("5A501.9.99")},
      {"6-tarvik-only.bin", [&] {
         bxtest::PlainImageSpec s = tarvik;
         s.revisionText = "5B201.0.1";
         return bxtest::plainFirmwareImage(s, builtInFirmwareKeys()).file;
       }()},
  };
  for (const File& f : files) dir.write(f.name, f.bytes);
  std::mutex jobMutex;
  BundledFirmware bundled;
  bundled.scan(jobMutex, dir.path().string(), [](const FirmwareImage&) { return std::string(); },
               [](const std::string&) {});
  // Makes sure each file was accepted, since a rejected one would make the choices below prove
  // less than they seem to.
  ASSERT_EQ(bundled.images().size(), 6u);
  struct Case {
    uint16_t board;
    const char* expected;  // file name, null: none
  };
  for (const Case& c : {Case{0x5E70, "3-new.bin"}, Case{0x5A50, "5-other.bin"}, Case{0x5B20, "6-tarvik-only.bin"},
                        Case{0x5A10, nullptr}}) {
    // The lock is held until the end of the loop body, so it covers the use of the returned
    // pointer as well as the pick.
    std::lock_guard<std::mutex> lock(jobMutex);
    const FirmwareImage* picked = bundled.pick(c.board);
    if (c.expected == nullptr) {
      EXPECT_EQ(picked, nullptr) << c.board;
    } else {
      // ASSERT rather than EXPECT: it leaves the test on null, before the next line dereferences
      // the pointer.
      ASSERT_NE(picked, nullptr) << c.board;
      EXPECT_EQ(std::filesystem::path(picked->path).filename(), c.expected) << c.board;
    }
  }
}

// A huge file is refused from its size: its bytes are never read.
TEST(FirmwareFolder, HugeFileIsRefusedWithoutReadingIt) {
  const bxtest::TempDir dir;
  struct Case {
    const char* name;
    std::string head;
    const char* error;
  };
  for (const Case& c : {Case{"huge.bin", "PIC32++", "not a Tarvik firmware file (wrong size)"},
                        Case{"huge.bxb", "BXB1", "the protected image is damaged (its size does not match its header)"},
                        Case{"just-too-big.bin", "x", "not a Tarvik firmware file (wrong size)"}}) {
    const auto path = dir.write(c.name, c.head);
    // 450164 is the 160 bytes in front of the payload plus 450004. That payload is a multiple of
    // 4, so only the upper limit of 450000 can refuse it. The other two files are 2 GiB.
    const uintmax_t size = std::string(c.name) == "just-too-big.bin" ? 450164 : (uintmax_t{2} << 30);
    // Growing the file after writing its short head fills the rest with zeros without the test
    // having to build the bytes in memory.
    std::filesystem::resize_file(path, size);
    FirmwareImage image;
    std::string error;
    // Requests of this thread, which reads the file: the same on every
    // machine, whatever the kernel lets a process reset.
    bxtest::resetThreadLargestAllocation();
    EXPECT_FALSE(readFirmwareFile(path.string(), image, &error));
    // The bound of 16 MiB is far above what a legal image needs and far below 2 GiB, so it catches
    // a buffer sized from the file.
    EXPECT_LT(bxtest::threadLargestAllocation(), std::size_t{16} << 20) << c.name << ": bytes in one request";
    EXPECT_EQ(error, c.error);
  }
  std::mutex jobMutex;
  BundledFirmware bundled;
  bundled.scan(jobMutex, dir.path().string(), [](const FirmwareImage&) { return std::string(); },
               [](const std::string&) {});
  EXPECT_TRUE(bundled.images().empty());
}

// Only regular files are read as images: a pipe named like one would hold
// the stream worker that scans the folder (the card never comes online, a
// close waits for ever), and a device would be read without end.
TEST(FirmwareFolder, OnlyRegularFilesAreReadAsImages) {
  namespace fs = std::filesystem;
  const bxtest::TempDir dir;
  dir.write("b.bin", plainImage("5E701.2.15"));
  const fs::path pipe = dir.path() / "a.bin";
  // The pipe sorts before b.bin, so a scan that stopped at it would not reach the valid image.
  ASSERT_TRUE(bxtest::make_refused_file("pipe", pipe));
  ASSERT_TRUE(bxtest::make_refused_file("device", dir.path() / "c.bin"));
  ASSERT_TRUE(bxtest::make_refused_file("folder", dir.path() / "d.bxb"));
  std::vector<FirmwareImage> images;
  EXPECT_TRUE(bxtest::returns_within(
      10, [&] { images = scanFirmwareFiles(dir.path().string()); }, bxtest::free_reader_of(pipe)));
  EXPECT_EQ(namesOf(images), std::vector<std::string>{"b.bin"});

  for (const auto& [name, why] :
       {std::pair{"a.bin", "is not a regular file"}, std::pair{"c.bin", "is not a regular file"},
        std::pair{"d.bxb", "is a directory"}}) {
    const std::string path = (dir.path() / name).string();
    FirmwareImage image;
    std::string error;
    // Starts as true so that a read which did not finish cannot pass for a refusal.
    bool read = true;
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { read = readFirmwareFile(path, image, &error); }, bxtest::free_reader_of(pipe)));
    EXPECT_FALSE(read) << name;
    EXPECT_EQ(error, "cannot read " + path + " (" + why + ")");
  }
}

// A given setting is returned as it stands, even though that folder need not exist.
TEST(FirmwareFolder, FolderIsTheSettingOrBesideTheModule) {
  EXPECT_EQ(firmwareFolder("/opt/cnc/fw"), "/opt/cnc/fw");
  // In this test program the module is the program itself.
  const std::string beside = firmwareFolder();
  ASSERT_FALSE(beside.empty());
  EXPECT_EQ(std::filesystem::path(beside).filename(), "firmware");
  // Compares the parent folders by identity, not by spelling, so symbolic links in either path do
  // not matter. The firmware folder itself need not exist for this.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(beside).parent_path(),
                                          std::filesystem::canonical("/proc/self/exe").parent_path()));
}

}  // namespace
}  // namespace bxtarvik
