#include "simcard_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bx_diag_keys.h"
#include "bx_driver.h"
#include "platform/lock_file.h"
#include "platform/regular_file.h"
#include "platform/stop_request.h"
#include "servo_rate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The most a machine configuration may hold (as the core reads it).
constexpr size_t kMaxConfigBytes = size_t{64} << 20;

bool wait_until(const std::function<bool()>& cond, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double diag(BxTP* tp, const char* key) { return bxAPI_io_diag_get(bxAPI_tp_io(tp), key); }

std::string diag_text(BxTP* tp, const char* key) {
  char text[512] = {};
  bxAPI_io_diag_get_text(bxAPI_tp_io(tp), key, text, sizeof text);
  return text;
}

// The card inputs the machine file binds active low ("DI.04", and "DI.ESTP"
// and "DI.ALRM", the R56's inputs 63 and 62): a released switch holds them
// high.
nlohmann::json released_inputs(const nlohmann::json& machine) {
  std::set<int> inputs;
  const auto io = machine.find("io");
  if (io != machine.end() && io->is_array()) {
    for (const nlohmann::json& binding : *io) {
      if (!binding.is_object() || !binding.value("activeLow", false)) continue;
      const nlohmann::json pin = binding.value("pin", nlohmann::json());
      if (!pin.is_string()) continue;
      const std::string name = pin.get<std::string>();
      if (name.rfind("DI.", 0) != 0) continue;
      const std::string number = name.substr(3);
      if (number == "ESTP") {
        inputs.insert(63);
      } else if (number == "ALRM") {
        inputs.insert(62);
      } else if (!number.empty() && number.size() <= 2 &&
                 number.find_first_not_of("0123456789") == std::string::npos) {
        inputs.insert(std::stoi(number));
      }
    }
  }
  return nlohmann::json(inputs);
}

// The driver marks the machine disarmed (or faulted) before it aborts the
// planner: a program error that a stop brought about finds it so already.
bool machine_stopped(BxTP* tp) {
  return diag(tp, bxdiag::kSysFault) == 1 || diag(tp, bxdiag::kSysArmed) != 1;
}

// Whether a stop signal came, taken into stats once.
bool interrupted(RunStats& stats) {
  const int signal = bx::platform::stop_requested();
  if (signal == 0) return false;
  if (stats.interrupted_by.empty()) stats.interrupted_by = bx::platform::stop_signal_name(signal);
  return true;
}

}  // namespace

std::string interrupted_text(const std::string& signal) {
  return "interrupted by " + signal + ": bxrun disarmed the machine and ended the simulated card";
}

SimCardRun::~SimCardRun() {
  card_.finish(2000);
  remove_folder();
}

void SimCardRun::remove_folder() {
  if (folder_.empty()) return;
  std::error_code ec;
  if (!keep_log_) {
    fs::remove_all(folder_, ec);
  } else {
    // The summary named the driver's log: it stays, the rest goes.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
      if (entry.path().filename() != "logs") fs::remove_all(entry.path(), ec);
    }
  }
  folder_.clear();
}

std::string SimCardRun::kept_log_folder() {
  keep_log_ = true;
  return folder_ + "/logs";
}

// A card that stops reporting is taken offline and disarmed without a fault
// of its own.
std::string SimCardRun::stop_text(BxTP* tp) {
  const std::string cause = diag_text(tp, bxdiag::kSysFaultCause);
  if (!cause.empty()) return "the machine was stopped by a fault: " + cause;
  if (diag(tp, bxdiag::kConnState) != 1)
    return "the simulated card went offline: the driver heard nothing from it for longer than "
           "tarvik.linkTimeoutMs and disarmed the machine (see the driver's log in " +
           kept_log_folder() + ")";
  if (diag(tp, bxdiag::kSysFault) == 1) return "the machine was stopped by a fault";
  return "the machine was disarmed during the run";
}

std::string SimCardRun::card_command(const std::string& line) {
  std::string reply;
  if (!card_.write_line(line) || !card_.read_line(reply, 5000)) return {};
  return reply;
}

std::string SimCardRun::prepare(const std::string& config) {
  const fs::path bin = fs::path(bx::platform::executable_path()).parent_path();
  const fs::path simcard = bin / "bxsimcard";
  if (!fs::is_regular_file(simcard))
    return "the simulated card " + simcard.string() + " is not built - build the bxsimcard target";

  folder_ =
      (fs::temp_directory_path() / ("bxrun-simcard-" + std::to_string(bx::platform::process_id()))).string();
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (!fs::create_directories(folder_, ec)) return "cannot make the folder " + folder_ + ": " + ec.message();
  // The driver locks a card by its IP address, and every simulated card
  // listens on 127.0.0.1: with the lock folder its own, a run never waits
  // for the card of another run at the same time.
  if (::setenv("ProgramData", folder_.c_str(), 1) != 0)
    return "cannot point ProgramData at " + folder_ + ": " + std::strerror(errno);

  nlohmann::json machine;
  try {
    std::string text;
    const bx::platform::FileRead read = bx::platform::read_regular_file(config, text, kMaxConfigBytes);
    if (!read.ok()) {
      const std::string why = read.why();
      return "cannot read the machine configuration " + config + (why.empty() ? "" : " (" + why + ")");
    }
    machine = nlohmann::json::parse(text, nullptr, true, true);  // the machine files carry comments
  } catch (const std::exception& e) {
    return "cannot read the machine configuration " + config + ": " + e.what();
  }
  if (!machine.is_object()) return "the machine configuration " + config + " is not a JSON object";

  // The example machine's I/O is wired to an R56. The card holds the inputs
  // the machine file reads as active low high, so no switch reads as tripped
  // (the E-Stop button, a limit switch). It executes vectors at the
  // machine's servo rate, one per planner cycle.
  const fs::path card_config = fs::path(folder_) / "sim.json";
  nlohmann::json card = {
      {"boardId", "0x5C55"}, {"inputs", released_inputs(machine)}, {"servoHz", servo_rate_hz(config)}};
  // A card that differs from the example's, to try the stream against it
  // (its FIFO's size, say): members of the simulated card's configuration.
  if (const char* extra = std::getenv("BXRUN_SIMCARD_CONFIG"); extra != nullptr && *extra != '\0') {
    try {
      const nlohmann::json members = nlohmann::json::parse(extra);
      if (!members.is_object()) return "BXRUN_SIMCARD_CONFIG is not a JSON object";
      for (const auto& [key, value] : members.items()) card[key] = value;
    } catch (const std::exception& e) {
      return std::string("BXRUN_SIMCARD_CONFIG is not JSON: ") + e.what();
    }
  }
  servo_hz_ = servo_rate_hz(config);
  std::ofstream(card_config) << card.dump() << "\n";

  // Its own process group: a Ctrl-C reaches bxrun alone, which disarms
  // the machine before it ends the card.
  if (!card_.start(simcard.string(), {"--config", card_config.string(), "--bind", "127.0.0.1", "--port", "0"},
                   true))
    return card_.error();
  std::string line;
  unsigned port = 0;
  if (!card_.read_line(line, 5000) || std::sscanf(line.c_str(), "port %u", &port) != 1 || port == 0 ||
      port > 65535)
    return "the simulated card did not say which port it listens on" +
           (line.empty() ? "" : " (\"" + line + "\")");

  nlohmann::json& tarvik = machine["tarvik"];
  if (!tarvik.is_object()) tarvik = nlohmann::json::object();
  tarvik["deviceIp"] = "127.0.0.1";
  tarvik["devicePort"] = port;
  tarvik["adapterIp"] = "";
  tarvik["discovery"] = false;
  config_ = (fs::path(folder_) / fs::path(config).filename()).string();
  std::ofstream out(config_, std::ios::binary);
  out << machine.dump(2) << "\n";
  if (!out) return "cannot write " + config_;
  return {};
}

std::string SimCardRun::start_driver(BxTP* tp) {
  const fs::path bin = fs::path(bx::platform::executable_path()).parent_path();
  const fs::path module = (bin / ".." / "lib" / "drivers" / "tarvik_driver.so").lexically_normal();
  // A host keeps the driver loaded until it exits: what the module keeps for
  // the process stays reachable.
  static auto* driver = new bx::platform::DynamicLibrary;
  if (!driver->is_open() && !driver->open(module.string()))
    return "cannot load the driver " + module.string() + ": " + driver->error() +
           " - build the tarvik_driver target";
  auto start = reinterpret_cast<bx_driver_start_fn>(driver->symbol("bx_driver_start"));
  on_signal_ = reinterpret_cast<bx_driver_on_signal_tp_fn>(driver->symbol("bx_driver_on_signal_tp"));
  stop_tp_ = reinterpret_cast<bx_driver_stop_tp_fn>(driver->symbol("bx_driver_stop_tp"));
  if (start == nullptr || on_signal_ == nullptr || stop_tp_ == nullptr)
    return "the driver " + module.string() + " lacks its entry points";
  start(tp);
  driver_started_ = true;
  const auto stop = [] { return bx::platform::stop_requested() != 0; };
  if (!wait_until([&] { return stop() || diag(tp, bxdiag::kConnState) == 1; }, 10.0) || stop()) {
    if (stop())
      return std::string("interrupted by ") + bx::platform::stop_signal_name(bx::platform::stop_requested());
    return "the simulated card never came online within 10 s - see the driver's log in " + kept_log_folder();
  }
  on_signal_(tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
  if (!wait_until([&] { return stop() || diag(tp, bxdiag::kSysArmed) == 1; }, 5.0) || stop()) {
    if (stop())
      return std::string("interrupted by ") + bx::platform::stop_signal_name(bx::platform::stop_requested());
    const std::string cause = diag_text(tp, bxdiag::kSysFaultCause);
    return "the machine could not be armed on the simulated card" + (cause.empty() ? "" : ": " + cause);
  }
  return {};
}

void SimCardRun::run(BxTP* tp, BxInterp* interp, const std::string& program, RunStats& stats,
                     const std::function<void(int, double)>& progress) {
  stats.on_card = true;
  stats.cycle_time = bx_tp_cycle_time(tp);
  stats.start_at(bx_tp_tip_pose(tp));
  // Read every 20 ms, the trace's 4096 records hold seconds of cycles.
  bx_tp_trace_enable(tp, true);
  on_signal_(tp, BX_DRIVER_SIGNAL_RUN_START, 0, 0);
  bxAPI_submit_file(interp, program);
  // Commands for the simulated card once the run began (a lossy link, say):
  // lines separated by ';', each as its command line takes them.
  std::vector<std::string> commands;
  if (const char* text = std::getenv("BXRUN_SIMCARD_COMMANDS"); text != nullptr) {
    std::stringstream all(text);
    for (std::string line; std::getline(all, line, ';');)
      if (line.find_first_not_of(' ') != std::string::npos) commands.push_back(line);
  }
  // The interpreter takes the job on its own thread.
  wait_until([&] { return bxAPI_interp_busy(interp) || !bxAPI_tp_is_done(tp); }, 2.0);
  const auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (;;) {
    if (interrupted(stats)) {
      bxAPI_tp_abort(tp);
      break;
    }
    if (!commands.empty() && seconds() >= 0.3) {
      for (const std::string& line : commands) {
        const std::string reply = card_command(line);
        if (reply.find("\"ok\":true") == std::string::npos)
          std::fprintf(stderr, "bxrun: the simulated card did not take \"%s\": %s\n", line.c_str(),
                       reply.c_str());
      }
      commands.clear();
    }
    // The card's stop first: the tool change or thread pass it cut short
    // ends with an error of its own.
    if (machine_stopped(tp)) {
      if (stats.error_text.empty()) stats.error_text = stop_text(tp);
      bxAPI_tp_abort(tp);
      break;
    }
    if (stats.error_text.empty() && bxAPI_interp_has_error(interp) && !machine_stopped(tp)) {
      const BxError e = bxAPI_interp_last_error(interp);
      stats.error_text = e.message;
      stats.error_line = e.line;
    }
    if (!bxAPI_interp_busy(interp) && bxAPI_tp_is_done(tp)) break;
    if (bxAPI_interp_paused(interp)) bxAPI_interp_resume(interp);  // M0/M1: no operator here
    take_trace(tp, stats);
    take_notices(tp, stats);
    stats.last_line = std::max(stats.last_line, bxAPI_interp_last_line(interp));
    progress(stats.last_line, seconds());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  take_trace(tp, stats);
  take_notices(tp, stats);
  stats.last_line = std::max(stats.last_line, bxAPI_interp_last_line(interp));
  uint32_t episodes = 0, longest = 0;
  bx_tp_starvation_stats(tp, &stats.starved_cycles, &episodes, &longest);

  // The planner is done once it handed out the program's last vector; the
  // card runs what its FIFO still holds after that. The program ran only
  // when the card ran every vector sent, in order, and nothing stopped it:
  // the vectors sent after the program (the machine stands, armed) never make
  // up for lost ones.
  stats.vectors_sent = static_cast<uint64_t>(diag(tp, bxdiag::kMotionVectorsSent));
  nlohmann::json motion;
  auto card_motion = [&] {
    try {
      motion = nlohmann::json::parse(card_command("get stats")).at("motion");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto count = [&](const char* key) { return motion.is_object() ? motion.value(key, uint64_t{0}) : 0; };
  auto stopped = [&] { return diag(tp, bxdiag::kSysFault) == 1 || diag(tp, bxdiag::kSysArmed) != 1; };
  wait_until(
      [&] {
        return interrupted(stats) || stopped() ||
               (card_motion() && (count("vectorsExecuted") >= stats.vectors_sent ||
                                  count("vectorsOverflowed") > 0 || count("orderBreaks") > 0));
      },
      30.0);
  stats.wall_seconds = seconds();
  card_motion();
  stats.vectors_executed = std::min(count("vectorsExecuted"), stats.vectors_sent);
  stats.card_cycle_ticks = count("cycleTicks");
  stats.card_tick_s = servo_hz_ > 0 ? 1.0 / servo_hz_ : 0.0;
  const uint64_t overflowed = count("vectorsOverflowed");
  const uint64_t breaks = count("orderBreaks");
  if (stats.error_text.empty() && !stats.interrupted_by.empty()) {
    stats.error_text = interrupted_text(stats.interrupted_by);
  }
  if (stats.error_text.empty() && stopped()) {
    stats.error_text = stop_text(tp);
    if (bxAPI_interp_busy(interp) || !bxAPI_tp_is_done(tp)) bxAPI_tp_abort(tp);
  }
  if (stats.error_text.empty() && (overflowed > 0 || breaks > 0)) {
    stats.error_text = "the card lost " + std::to_string(overflowed) +
                       " vectors its motion FIFO could not take and ran " + std::to_string(breaks) +
                       " out of order: the machine skipped part of the path";
  }
  if (stats.error_text.empty() && stats.vectors_executed < stats.vectors_sent) {
    stats.error_text = "the card ran " + std::to_string(stats.vectors_executed) + " of the " +
                       std::to_string(stats.vectors_sent) + " vectors sent";
  }
  // The card's own pace, to tell a busy computer from the stream.
  try {
    const nlohmann::json timing = nlohmann::json::parse(card_command("get timing"));
    stats.card_late_ms = timing.at("maxLateMs").get<double>();
    stats.card_late_ticks = timing.at("lateOver1ms").get<uint64_t>();
    stats.card_dry_runs = timing.at("underruns").get<uint64_t>();
    stats.card_dry_held_up = timing.at("underrunsWhileHeldUp").get<uint64_t>();
    stats.card_dry_ticks = count("dryTicks");
    stats.card_pace_read = true;
  } catch (const std::exception&) {
    stats.card_pace_read = false;
  }
  stats.resends = static_cast<uint64_t>(diag(tp, bxdiag::kConnResends));
  stats.vectors_resent = static_cast<uint64_t>(diag(tp, bxdiag::kMotionVectorsResent));
  stats.underruns = static_cast<uint64_t>(diag(tp, bxdiag::kFifoUnderruns));
  stats.fifo_min = static_cast<int>(diag(tp, bxdiag::kFifoMin));
}

void SimCardRun::finish(BxTP* tp) {
  if (driver_started_ && tp != nullptr) {
    on_signal_(tp, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
    wait_until([&] { return diag(tp, bxdiag::kSysArmed) == 0; }, 3.0);
    stop_tp_(tp);
    driver_started_ = false;
  }
  card_command("quit");
  card_.finish(2000);
  remove_folder();
}
