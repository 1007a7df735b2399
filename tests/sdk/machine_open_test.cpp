// Opening and closing machines: what a good open builds, what every kind of
// failing open says, and that a failing open leaves nothing behind.

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <future>
#include <thread>

#include "sdk/machine.h"
#include "sdk/sdk_fixture.h"
#include "support/returns_within.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

// FailingOpensSayWhyAndLeaveNothingBehind checks these names before its first case and after each
// one. A driver file added to its table must be listed here too, or a module left loaded by that
// case goes unnoticed.
const char* const kTestDrivers[] = {"dryrun_driver.so",     "stub_no_stop.so",          "stub_old.so",
                                    "stub_needs_core_9.so", "stub_needs_dependency.so", "stub_unresolved.so"};

bool any_test_driver_loaded() {
  for (const char* name : kTestDrivers) {
    if (module_loaded(name)) return true;
  }
  return false;
}

// Gives the full path of a driver, which is how a failed load names the module in the expected
// sentences. A "Driver not found" sentence repeats the text of the configuration instead.
std::string drivers_file(const std::string& name) { return drivers_dir() + "/" + name; }

// Follows one open from the handle's own fields to the planner, the signals and the driver, then
// looks from the driver's side at what the close did. The driver has to be read after
// bx_sdk_close, because its last signal and the release of its planner happen during that call.
TEST(SdkOpen, AGoodOpenBuildsTheMachineAndCloseTakesItApart) {
  MachineFolder folder;
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(machine_error(m), "");
  EXPECT_EQ(m->effective_config_path, folder.config());
  EXPECT_STREQ(bxAPI_tp_config_path(m->planner), folder.config().c_str());
  EXPECT_EQ(m->driver_name, "Dry-run driver");
  EXPECT_EQ(m->driver_version, "1.0.0");
  EXPECT_EQ(m->state, BX_SDK_STATE_IDLE);
  // The core registers exist (made after the driver started).
  EXPECT_NE(bxAPI_io_find_point_path(bxAPI_tp_io(m->planner), "core/probe/Feed", nullptr), nullptr);
  // The driver resolved the configured bindings to its device.
  EXPECT_TRUE(bxAPI_io_has_signal(bxAPI_tp_io(m->planner), "Coolant Flood"));
  EXPECT_TRUE(drain_messages(m).empty());  // no "its log is in" without an address

  StubDriver driver;  // keeps the module loaded past the close, to read what it got
  ASSERT_TRUE(driver.loaded());
  EXPECT_EQ(driver.planner(), m->planner);
  bx_sdk_close(m);
  // Disabled, then stopped; the stop released its planner.
  const auto signals = driver.signals();
  // An assertion that ends the test, since back() on an empty list is undefined.
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back(), (std::pair<int, uint64_t>{1, 0}));
  EXPECT_EQ(driver.planner(), nullptr);
}

TEST(SdkOpen, ConfiguredDllNamesLoadTheirSharedObject) {
  // The edited name ends in upper-case .DLL followed by two spaces and a tab. The open succeeds
  // only if the blanks are dropped and the ending is mapped to .so.
  MachineFolder folder(
      [](std::string& t) { replace_once(t, "\"dryrun_driver.so\"", "\"dryrun_driver.DLL  \t\""); });
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(module_loaded("dryrun_driver.so"));
  bx_sdk_close(m);
  // Nothing else in this test holds the module, so it must be gone once the only machine is
  // closed.
  EXPECT_FALSE(module_loaded("dryrun_driver.so"));
}

TEST(SdkOpen, OnlyXAndYMustHaveSpeedAndAcceleration) {
  MachineFolder no_z([](std::string& t) {
    // Speed and acceleration can stand in three places: machine-wide, on the axis and on its
    // motor. All three are emptied for Z, so no fallback is left and the open still has to
    // succeed.
    replace_once(t, "\"max_velocity\": 200,\n    \"max_accel\": 2000,", "");
    replace_once(t, "\"max_velocity\": 100, \"max_accel\": 1000,", "");
    replace_once(t, "\"motor_idx\": 2, \"counts_per_unit\": 400, \"velocity\": 100, \"acceleration\": 1000",
                 "\"motor_idx\": 2, \"counts_per_unit\": 400");
  });
  BxSdkMachine* m = open_or_fail(no_z.config());
  ASSERT_NE(m, nullptr);
  bx_sdk_close(m);

  // Neither the axis nor either of its motors has a speed, and there is no
  // machine-wide one.
  MachineFolder no_y([](std::string& t) {
    replace_once(t, "\"max_velocity\": 200,\n    \"max_accel\": 2000,", "");
    // From Y and its two motors only the velocity entries are removed as far as speed goes. A
    // missing speed alone is enough for the refusal, though the sentence asks for speed and
    // acceleration together.
    replace_once(t, "\"counts_per_unit\": 200, \"max_velocity\": 200,", "\"counts_per_unit\": 200,");
    replace_once(t, "\"motor_idx\": 1, \"counts_per_unit\": 200, \"velocity\": 200,", "\"motor_idx\": 1,");
    replace_once(t, "\"motor_idx\": 3, \"counts_per_unit\": 200, \"velocity\": 200,", "\"motor_idx\": 3,");
  });
  // m still holds the handle closed above, so the null check after this call also shows that a
  // failing open overwrites the old value.
  EXPECT_EQ(bx_sdk_open(no_y.config().c_str(), nullptr, &m), BX_SDK_E_CONFIG);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(thread_error(),
            "Axis Y has no motor speed and acceleration in the config: set \"velocity\" (mm/s) and "
            "\"acceleration\" "
            "(mm/s^2) on its motor.");
}

TEST(SdkOpen, ArgumentsAreCheckedFirst) {
  MachineFolder folder;
  // A made-up non-null value that is never dereferenced. Starting from null, the check below could
  // not tell whether the failing open had written to out.
  BxSdkMachine* m = reinterpret_cast<BxSdkMachine*>(0x1);
  EXPECT_EQ(bx_sdk_open(nullptr, nullptr, &m), BX_SDK_E_ARG);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(thread_error(), "bx_sdk_open: config_path and out are required.");
  EXPECT_EQ(bx_sdk_open("", nullptr, &m), BX_SDK_E_ARG);
  EXPECT_EQ(bx_sdk_open(folder.config().c_str(), nullptr, nullptr), BX_SDK_E_ARG);

  // One address for each way a loose parser goes wrong: a part above 255, a part too few, a blank
  // after or before, and a plus sign that common number parsers accept. 4294967297 is 2^32 + 1,
  // which cut to 32 bits would read as 1 and turn the last one into 1.0.0.1.
  for (const char* ip :
       {"192.168.1.256", "192.168.1", "192.168.1.20 ", " 192.168.1.20", "+1.2.3.4", "4294967297.0.0.1"}) {
    m = reinterpret_cast<BxSdkMachine*>(0x1);
    EXPECT_EQ(bx_sdk_open(folder.config().c_str(), ip, &m), BX_SDK_E_ARG) << ip;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(thread_error(),
              std::string("bx_sdk_open: \"") + ip +
                  "\" is not an IP address like 192.168.1.20 (pass NULL for the first controller "
                  "found).");
  }
}

TEST(SdkOpen, TheThreadErrorBelongsToTheThread) {
  BxSdkMachine* m = nullptr;
  EXPECT_EQ(bx_sdk_open("/nonexistent/mill.json", nullptr, &m), BX_SDK_E_CONFIG);
  std::string other;
  std::thread([&] {
    bx_sdk_open("", nullptr, &m);
    // The error is copied inside the thread that made the failing call, because another thread
    // would read its own. The join then makes the copy ready to read, and the main thread must
    // still find the sentence of its earlier failure.
    other = thread_error();
  }).join();
  EXPECT_EQ(other, "bx_sdk_open: config_path and out are required.");
  EXPECT_EQ(thread_error(), "Config file not found: /nonexistent/mill.json");
}

// A machine file that is no regular file is refused at once with its path
// and why. A pipe held the open, and with it the lock every other open and
// configuration call needs, until a writer came; a device was read without
// end. Meanwhile another machine opens, and configuration calls on the bad
// path give their defaults.
TEST(SdkOpen, OnlyARegularMachineFileIsReadAndOtherOpensGoOn) {
  MachineFolder good;
  bxtest::TempDir dir;
  const fs::path pipe = dir.path() / "pipe.json";
  ASSERT_TRUE(bxtest::make_fifo(pipe));
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {{pipe.string(), "is not a regular file"},
                        {"/dev/zero", "is not a regular file"},
                        {dir.path().string(), "is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int code = 1;
    BxSdkMachine* bad = nullptr;
    std::string sentence;
    // The open runs on its own thread, and its error is read there because errors are kept per
    // thread. The future of std::async waits for its task when destroyed, so an open that never
    // returned would hang the test at the end of the loop body; rescue exists to end that wait.
    auto refused = std::async(std::launch::async, [&] {
      code = bx_sdk_open(c.path.c_str(), nullptr, &bad);
      sentence = thread_error();
    });
    // Were the pipe opened, a writer held open keeps the open reading in it
    // while the good machine opens; the writer never waits for a reader.
    bxtest::FifoWriter holder;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs for the pipe only; the other two paths fail the first condition at once. It polls every
    // 5 ms until the open has been refused, the writer has found a reader on the pipe, or ten
    // seconds have passed.
    while (c.path == pipe.string() &&
           refused.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           !holder.open_when_read(pipe, 0) && std::chrono::steady_clock::now() < give_up) {
    }
    // Frees an open stuck in the pipe: a reader sees the end of the data once the last writer has
    // closed. It is handed to each timed wait below, so that a failure is reported and does not
    // block the run.
    const auto rescue = [&] {
      holder.close();
      bxtest::release_fifo_reader(pipe);
    };

    BxSdkMachine* m = nullptr;
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { m = open_or_fail(good.config()); }, rescue))
        << "the good machine waited for the bad one";
    // If the good open failed, m is still null, which close ignores.
    bx_sdk_close(m);
    double value = 0;
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { value = bx_sdk_config_get_double(c.path.c_str(), "tp.max_velocity", 7.5); }, rescue));
    // value starts at 0, so 7.5 can only have come from the default passed to the call.
    EXPECT_EQ(value, 7.5);

    // The wait comes before code, bad and sentence are read, since the other thread writes them
    // until the future is ready.
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { refused.wait(); }, rescue));
    EXPECT_EQ(code, BX_SDK_E_CONFIG);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(sentence, "Config file not found: " + c.path + " (" + c.why + ")");
  }
}

// One row of the table below. An empty edit leaves the configuration as it is, and sentence is a
// function because the folder, and with it the path in the message, differs from case to case.
struct FailingOpen {
  const char* what;
  std::function<void(std::string&)> edit;  // of the configuration text
  std::string file;                        // "" the configuration, else a name in its folder ("." the folder)
  int code;
  std::function<std::string(const std::string& config)> sentence;
};

TEST(SdkOpen, FailingOpensSayWhyAndLeaveNothingBehind) {
  // Builds an edit that swaps the configured driver name. The name is captured by value because
  // the edit is called long after this lambda has returned.
  auto driver = [](std::string name) {
    return [name](std::string& t) { replace_once(t, "\"dryrun_driver.so\"", "\"" + name + "\""); };
  };
  auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const std::string unreadable =
      "The config file cannot be read, is not valid JSON, or has no \"tp\" section: ";
  // The rows run from the path through the file's content and the driver's name to the module
  // itself. In the last two the text in parentheses is the dynamic loader's own, so it must match
  // the C library's wording exactly. The 0.18.0 in the core row is the version SdkVersions also
  // checks, and both change together.
  const FailingOpen cases[] = {
      {"no file",
       {},
       "missing.json",
       BX_SDK_E_CONFIG,
       [](const std::string& c) { return "Config file not found: " + c; }},
      {"a folder",
       {},
       ".",
       BX_SDK_E_CONFIG,
       [](const std::string& c) { return "Config file not found: " + c + " (is a directory)"; }},
      {"no tp section", [](std::string& t) { replace_once(t, "\"tp\"", "\"tq\""); }, "", BX_SDK_E_CONFIG,
       [&](const std::string& c) { return unreadable + c; }},
      {"newer version",
       [](std::string& t) { replace_once(t, "\"config_version\": 2", "\"config_version\": 3"); }, "",
       BX_SDK_E_CONFIG,
       fixed(
           "The config file is from a newer version (config_version 3) than this motion core understands.")},
      {"not JSON", [](std::string& t) { t = "{ \"config_version\": 2, \"tp\": "; }, "", BX_SDK_E_CONFIG,
       [&](const std::string& c) { return unreadable + c; }},
      {"empty driver", driver(" \t "), "", BX_SDK_E_CONFIG,
       fixed("The config file names no motion driver: add \"driver\": \"tarvik_driver.so\" (or "
             "\"dryrun_driver.so\" for the simulator).")},
      {"driver with a path", driver("../drivers/dryrun_driver.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver not found: ../drivers/dryrun_driver.so. Put it in the \"drivers\" folder beside "
             "libbrennix_sdk.so.")},
      {"absolute driver path", driver(drivers_dir() + "/dryrun_driver.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver not found: " + drivers_dir() +
             "/dryrun_driver.so. Put it in the \"drivers\" folder beside libbrennix_sdk.so.")},
      {"missing module", driver("no_such_driver.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver not found: no_such_driver.so. Put it in the \"drivers\" folder beside "
             "libbrennix_sdk.so.")},
      {"no stop export", driver("stub_no_stop.so"), "", BX_SDK_E_DRIVER,
       fixed("'stub_no_stop.so' is not a Ferrowyn motion driver (no bx_driver_start / bx_driver_stop).")},
      {"single-machine driver", driver("stub_old.so"), "", BX_SDK_E_DRIVER,
       fixed(
           "'stub_old.so' is too old for this SDK (it cannot run one machine among several). Use the drivers "
           "from the same SDK package.")},
      {"newer core needed", driver("stub_needs_core_9.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver 'stub_needs_core_9.so' needs bxcore 9.0.0 or newer, this one is 0.18.0.")},
      {"missing dependency", driver("stub_needs_dependency.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver failed to load: " + drivers_file("stub_needs_dependency.so") +
             " (libstub_dependency.so: cannot open shared object file: No such file or directory). A library "
             "it "
             "depends on is missing (libbxcore.so must sit beside libbrennix_sdk.so).")},
      {"undefined symbol", driver("stub_unresolved.so"), "", BX_SDK_E_DRIVER,
       fixed("Driver failed to load: " + drivers_file("stub_unresolved.so") + " (" +
             drivers_file("stub_unresolved.so") +
             ": undefined symbol: bxAPI_entry_point_of_another_core). It does not match this libbxcore.so - "
             "use "
             "the libraries from the same SDK package.")},
  };

  // Threads the core starts once per process come and stay with the first
  // machine; count after one.
  MachineFolder warm;
  bx_sdk_close(open_or_fail(warm.config()));
  // A module loaded before the first case would make every later check for leftovers fail for the
  // wrong reason.
  for (const char* name : kTestDrivers) ASSERT_FALSE(module_loaded(name)) << name;

  // All cases and the good open after them share this address. Had one failing open kept its
  // claim, the next would get BX_SDK_E_BUSY in place of its own code.
  const char* ip = "10.77.0.9";
  for (const FailingOpen& c : cases) {
    SCOPED_TRACE(c.what);
    MachineFolder folder(c.edit);
    const std::string path = c.file.empty()  ? folder.config()
                             : c.file == "." ? folder.folder().string()
                                             : (folder.folder() / c.file).string();
    // Counted anew for each case, just before the open, so a leftover is charged to the case that
    // caused it.
    const int threads = thread_count();
    BxSdkMachine* m = reinterpret_cast<BxSdkMachine*>(0x1);
    EXPECT_EQ(bx_sdk_open(path.c_str(), ip, &m), c.code);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(thread_error(), c.sentence(path));
    EXPECT_FALSE(any_test_driver_loaded());
    // An ended thread may take a moment to leave the count, hence the wait. Fewer threads than
    // before is accepted as well.
    EXPECT_TRUE(wait_for([&] { return thread_count() <= threads; }))
        << thread_count() << " threads, " << threads << " before";
  }

  // The address is free again, and the core hooks were removed with the
  // failed machines: a host's own trace handler, set now, is replaced by the
  // next open's hooks, which route a macro's text to that machine.
  std::vector<std::string> host_texts;
  bxAPI_set_trace_handler([&](const char*, const std::string& text, bool) { host_texts.push_back(text); });
  MachineFolder folder;
  BxSdkMachine* m = open_or_fail(folder.config(), ip);
  ASSERT_NE(m, nullptr);
  // An open with an address posts a message about its log. It is thrown away here so that the
  // count of one below covers the macro's text alone.
  drain_messages(m);
  bxAPI_submit_line(m->interp, "M100 P4");
  // The line runs on the interpreter after it is submitted, so the messages are read only once it
  // is idle.
  bxAPI_interp_wait_idle(m->interp);
  const auto messages = drain_messages(m);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "macro: m100 ran with P4");
  EXPECT_TRUE(host_texts.empty());
  bx_sdk_close(m);
}

TEST(SdkOpen, OneHandlePerControllerAddress) {
  MachineFolder folder;
  BxSdkMachine* first = open_or_fail(folder.config(), "192.168.1.20");
  ASSERT_NE(first, nullptr);
  BxSdkMachine* second = nullptr;
  EXPECT_EQ(bx_sdk_open(folder.config().c_str(), "192.168.1.20", &second), BX_SDK_E_BUSY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(thread_error(),
            "The controller at 192.168.1.20 is already open in this program: one connection per controller.");
  // Another spelling is another text.
  BxSdkMachine* padded = open_or_fail(folder.config(), "192.168.001.020");
  ASSERT_NE(padded, nullptr);
  bx_sdk_close(padded);
  bx_sdk_close(first);
  // Closing the first handle gave its address back, so the same text that was refused above opens
  // again.
  second = open_or_fail(folder.config(), "192.168.1.20");
  bx_sdk_close(second);
}

TEST(SdkOpen, RacingOpensOfOneAddressLetOneThrough) {
  MachineFolder folder;
  for (int round = 0; round < 3; ++round) {
    // Both threads wait here until the other has arrived, so that the two opens overlap as closely
    // as possible.
    std::barrier start(2);
    int codes[2] = {1, 1};
    BxSdkMachine* handles[2] = {nullptr, nullptr};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        codes[i] = bx_sdk_open(folder.config().c_str(), "192.168.1.21", &handles[i]);
      });
    }
    for (auto& t : racers) t.join();
    // Either thread may win, so the codes are compared by size and not by index: the busy code is
    // the smaller, BX_SDK_OK the larger.
    EXPECT_EQ(std::min(codes[0], codes[1]), BX_SDK_E_BUSY) << "round " << round;
    EXPECT_EQ(std::max(codes[0], codes[1]), BX_SDK_OK) << "round " << round;
    // The loser's handle is null and its close does nothing. The winner's close frees the address
    // for the next round.
    bx_sdk_close(handles[0]);
    bx_sdk_close(handles[1]);
  }
}

TEST(SdkOpen, CloseIgnoresWhatIsNotOpen) {
  bx_sdk_close(nullptr);
  MachineFolder folder;
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  // Opened while m is still open, so it cannot have been given m's memory, and the second close of
  // m cannot hit it by chance. Two machines from one file may be open together here because
  // neither names an address.
  BxSdkMachine* other = open_or_fail(folder.config());
  bx_sdk_close(m);
  // A stale pointer is not in the registry; only the open one is closed.
  bx_sdk_close(m);
  bx_sdk_close(other);
}

TEST(SdkOpen, MacrosComeFromAFolderBesideTheFile) {
  MachineFolder folder;
  // The folder is made as "Macros"; with the lower-case name M100 must still be found.
  fs::rename(folder.folder() / "Macros", folder.folder() / "macros");
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  bxAPI_submit_line(m->interp, "M100 P2");
  bxAPI_interp_wait_idle(m->interp);
  EXPECT_FALSE(bxAPI_interp_has_error(m->interp)) << bxAPI_interp_last_error(m->interp).message;
  const auto messages = drain_messages(m);
  // No earlier drain is needed, since an open without an address posts no message of its own.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "macro: m100 ran with P2");
  bx_sdk_close(m);
}

// Exact texts, so a release that raises either version has to change them here.
TEST(SdkVersions, Texts) {
  EXPECT_STREQ(bx_sdk_version(), "1.3.0");
  EXPECT_STREQ(bx_sdk_core_version(), "0.18.0");
}

}  // namespace
