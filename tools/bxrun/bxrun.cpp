// bxrun: loads a machine configuration, runs a G-code program through the
// interpreter and the planner, and steps the planner itself in simulated time
// at the machine's cycle time, as fast as this computer allows. It uses only
// the public bxcore interface, in the order a host starts and stops a machine.
// With --simcard the driver steps the planner instead, streaming the program
// to a simulated card in real time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/bxcore.h"
#include "machine_checks.h"
#include "machine_kinematics.h"
#include "path_svg.h"
#include "platform/regular_file.h"
#include "platform/stop_request.h"
#include "platform/terminal.h"
#include "platform/thread_activity.h"
#include "plc_host.h"
#include "run_report.h"
#include "servo_rate.h"
#include "simcard_run.h"

namespace {

constexpr const char* kCoreVersion = "0.18.0";  // the interface this host was written for

struct Options {
  std::string config = std::string(BX_EXAMPLES_DIR) + "/machine.json";
  std::string program = std::string(BX_EXAMPLES_DIR) + "/part.ngc";
  std::string trace_csv;
  std::string svg;
  bool simcard = false;
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: bxrun [--config FILE] [--trace FILE.csv] [--svg FILE.svg] [--simcard] [PROGRAM.ngc]\n"
               "Runs PROGRAM (default: the example part) on the machine in FILE (default: the\n"
               "example machine) in simulated time and prints a summary. The machine file's\n"
               "kinematics, and the PLC script plc.lua beside it, run with the program.\n"
               "  --simcard  run it in real time through the card driver to a simulated card\n"
               "             on 127.0.0.1 (bxsimcard beside bxrun)\n");
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool have_program = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bxrun: %s needs a file name\n", a.c_str());
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--config") {
      if (!value(o.config)) return std::nullopt;
    } else if (a == "--trace") {
      if (!value(o.trace_csv)) return std::nullopt;
    } else if (a == "--svg") {
      if (!value(o.svg)) return std::nullopt;
    } else if (a == "--simcard") {
      o.simcard = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "bxrun: unknown option %s\n", a.c_str());
      usage(stderr);
      return std::nullopt;
    } else if (have_program) {
      std::fprintf(stderr, "bxrun: only one program can be run at a time (%s)\n", a.c_str());
      return std::nullopt;
    } else {
      o.program = a;
      have_program = true;
    }
  }
  return o;
}

// Lines as getline counts them: a last line without a line feed counts too.
int count_lines(const std::string& path) {
  bx::platform::RegularFileReader in(path);
  int n = 0;
  bool open_line = false;
  char piece[65536];
  for (long got; (got = in.read(piece, sizeof piece)) > 0;) {
    for (long i = 0; i < got; ++i) {
      if (piece[i] == '\n') ++n;
      open_line = piece[i] != '\n';
    }
  }
  return open_line ? n + 1 : n;
}

// The cut-chart libraries of a plasma table, one a file in folder (the
// overrides file and schema files aside), in the order of their names. A
// file that is no library is refused with the reader's reason rather than
// left out.
std::string load_cut_charts(const std::filesystem::path& folder, BxTP* tp) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const bool schema = name.size() > 12 && name.ends_with(".schema.json");
    if (entry.is_regular_file(ec) && entry.path().extension() == ".json" &&
        name != "machine-overrides.json" && !schema)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string text;
    if (const bx::platform::FileRead read =
            bx::platform::read_regular_file(file.string(), text, size_t{16} << 20);
        !read.ok())
      return "cannot read the cut chart " + file.string() +
             (read.why().empty() ? "" : " (" + read.why() + ")");
    const char* error = nullptr;
    if (bx_cutchart_load_text(tp, text.c_str(), &error) != 1)
      return "the cut chart " + file.string() +
             " is no cut-chart library: " + (error != nullptr && *error != '\0' ? error : "not read");
  }
  return {};
}

// One machine set up as a host does it, and taken down in the reverse order.
class Machine {
 public:
  ~Machine() { shut_down(); }

  // Empty on success, else the reason. named is the machine file the user
  // named, when config is a copy of it: its folder holds the macros, the cut
  // charts and the PLC script, and what is said of it names it.
  std::string start(const std::string& config, const std::string& named = "") {
    if (std::strcmp(bxAPI_version(), kCoreVersion) != 0) {
      return std::string("libbxcore is version ") + bxAPI_version() + ", this host needs " + kCoreVersion;
    }
    if (!std::filesystem::exists(config)) return "the machine configuration " + config + " does not exist";
    if (!bx_config_version_supported(config)) {
      const int version = bx_config_file_version(config);
      // 0: no document at all; the core said why just before.
      if (version == 0) return "the machine configuration " + config + " cannot be read (see the line above)";
      return "the machine configuration " + config + " has layout version " + std::to_string(version) + ", " +
             (version > 2 ? "newer than this core reads" : "which this core does not read");
    }
    BxTPConfig tp_config;
    if (!bxAPI_tp_config_load_json(config, &tp_config))
      return "cannot read the planner settings of " + config;
    tp_ = bxAPI_tp_create(tp_config);
    if (tp_ == nullptr) return "the planner could not be created from " + config;
    bxAPI_tp_set_config_path(tp_, config.c_str());
    bx_tp_set_cycle_time(tp_, 1.0 / servo_rate_hz(config));
    if (!bxAPI_tp_load_motor_map_json(config, tp_)) return "cannot read the motor map of " + config;
    if (!bxAPI_tp_load_axis_config_json(config, tp_)) return "cannot read the axis settings of " + config;
    bxAPI_tp_load_aux_motors_json(config, tp_);
    bxAPI_tp_load_io_bindings_json(config, tp_);

    BxInterpConfig interp_config;
    if (!bxAPI_interp_config_load_json(config, &interp_config)) {
      return "cannot read the interpreter settings of " + config;
    }
    auto created = bxAPI_create(interp_config, bx_tp_as_sink(tp_));
    if (!created.ok()) return created.error().message;
    interp_ = created.value();
    bxAPI_interp_load_soft_limits_json(config, interp_);
    const std::string& file = named.empty() ? config : named;
    kinematics_ = load_machine_kinematics(file, tp_, interp_, interp_config.tcp_in_tp);

    const auto beside = std::filesystem::path(file).parent_path();
    if (std::string why = load_cut_charts(beside / "cutcharts", tp_); !why.empty()) return why;
    const auto macros = beside / "macros";
    if (std::filesystem::is_directory(macros)) {
      bxAPI_init_lua_mcodes(interp_, tp_, macros.string().c_str(), false);
    }
    bxAPI_interp_start(interp_, tp_);
    bx_create_core_registers(tp_);
    return {};
  }

  void shut_down() {
    if (tp_ != nullptr) bxAPI_tp_abort(tp_);
    if (interp_ != nullptr) {
      bxAPI_interp_stop(interp_);
      bxAPI_destroy(interp_);
      interp_ = nullptr;
    }
    if (tp_ != nullptr) {
      bxAPI_tp_destroy(tp_);
      tp_ = nullptr;
    }
  }

  BxTP* tp() const { return tp_; }
  BxInterp* interp() const { return interp_; }
  const MachineKinematics& kinematics() const { return kinematics_; }

 private:
  BxTP* tp_ = nullptr;
  BxInterp* interp_ = nullptr;
  MachineKinematics kinematics_;
};

// Motor commands of every cycle, one row a cycle, for the motors in the map.
class TraceCsv {
 public:
  // False with why set when the path names no regular file it may write.
  bool open(const std::string& path, BxTP* tp, std::string& why) {
    bx::platform::RegularFileWriter writer(path, bx::platform::WriteMode::kReplace);
    out_ = writer.release_as_stream();
    if (out_ == nullptr) {
      why = writer.failure_text();
      return false;
    }
    for (int i = 0, n = bxAPI_tp_motor_map_count(tp); i < n; ++i) {
      BxMotorMap m;
      if (bxAPI_tp_motor_map_get(tp, i, &m)) motors_.push_back(m.motor_idx);
    }
    std::fprintf(out_, "cycle,time_s,line,motion");
    for (int m : motors_) std::fprintf(out_, ",motor%d", m);
    std::fprintf(out_, "\n");
    return true;
  }
  void row(uint64_t cycle, double t, const BxMotorOutput& o) {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%llu,%.4f,%d,%d", static_cast<unsigned long long>(cycle), t, o.line, o.motion_code);
    for (int m : motors_) std::fprintf(out_, ",%.4f", o.motor[m]);
    std::fprintf(out_, "\n");
  }
  bool close() {
    if (out_ == nullptr) return true;
    const bool ok = std::ferror(out_) == 0;
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    return ok && closed;
  }
  ~TraceCsv() { close(); }

 private:
  std::FILE* out_ = nullptr;
  std::vector<int> motors_;
};

class Progress {
 public:
  explicit Progress(int total_lines) : total_(total_lines), live_(bx::platform::stderr_is_terminal()) {}
  void show(int line, double seconds) {
    if (!live_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double pct = total_ > 0 ? 100.0 * line / total_ : 0.0;
    std::fprintf(stderr, "\rline %d of %d  %5.1f %%  %s   ", line, total_, pct,
                 format_duration(seconds).c_str());
    std::fflush(stderr);
  }
  void finish() {
    if (live_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  int total_;
  bool live_;
  std::chrono::steady_clock::time_point last_{};
};

// Steps the planner until the program has ended and all motion is done, or
// a stop signal came. The machine's clock runs only while the planner has
// work: while the host computes, or waits for something outside the machine
// (an operator, a timed wait, an input), no cycle passes. Before each step
// the interpreter settles (it has queued what it can before the machine
// moves on), and after it the PLC's scans due by the machine's clock run, so
// neither the path nor the scans depend on how the system schedules threads.
void simulate(Machine& machine, RunStats& stats, TraceCsv* csv, PathSvg* svg, Progress& progress,
              PlcHost& plc) {
  BxTP* tp = machine.tp();
  BxInterp* interp = machine.interp();
  auto* cycle_update = reinterpret_cast<bool (*)(BxTP*, BxMotorOutput*)>(bxcore_proc_by_ordinal(19));
  auto* tip_pose = reinterpret_cast<BxPose (*)(BxTP*)>(bxcore_proc_by_ordinal(22));
  stats.cycle_time = bx_tp_cycle_time(tp);
  stats.start_at(tip_pose(tp));
  bx_tp_trace_enable(tp, true);

  BxMotorOutput out;
  const std::function<void(const BxPose&, int, double)> traced = [&](const BxPose& tip, int code,
                                                                     double speed) {
    if (csv) csv->row(stats.cycles, stats.seconds(), out);
    if (svg) svg->add(tip.x, tip.y, speed, code == 0);
  };
  for (;;) {
    if (const int signal = bx::platform::stop_requested(); signal != 0) {
      stats.interrupted_by = bx::platform::stop_signal_name(signal);
      bxAPI_tp_abort(tp);
      break;
    }
    const bool interp_busy = bxAPI_interp_busy(interp);
    if (interp_busy) {
      if (!bxAPI_tp_motion_pending(tp)) {
        if (bxAPI_interp_paused(interp)) bxAPI_interp_resume(interp);  // M0/M1: no operator here
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (bx::platform::other_threads_busy()) {
        std::this_thread::yield();
        continue;
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool working = cycle_update(tp, &out);
    const auto t1 = std::chrono::steady_clock::now();
    stats.update_ns.push_back(static_cast<float>(std::chrono::duration<double, std::nano>(t1 - t0).count()));
    take_trace(tp, stats, traced);  // at most this cycle
    take_notices(tp, stats);
    plc.reach(stats.seconds());
    if (!working && !interp_busy) break;
    progress.show(stats.last_line, stats.seconds());
  }
  uint32_t episodes = 0, longest = 0;
  bx_tp_starvation_stats(tp, &stats.starved_cycles, &episodes, &longest);
  stats.last_line = std::max(stats.last_line, bxAPI_interp_last_line(interp));
  take_notices(tp, stats);
}

// What the machine file lacks, where the planner's notices would name a
// cause that does not hold, a machine_type that sets up less than it names,
// and what the core passed over in its kinematics: the file's notices first.
void add_machine_notices(const std::string& config, const Machine& machine, RunStats& stats) {
  explain_thread_notices(stats.notices, thread_sync_lack(config, machine.tp()), stats.on_card);
  std::vector<std::string> file = machine.kinematics().notices;
  if (const std::string notice = machine_type_notice(config); !notice.empty())
    file.insert(file.begin(), notice);
  stats.notices.insert(stats.notices.begin(), file.begin(), file.end());
  stats.kinematics = describe_kinematics(machine.kinematics());
}

// The folder of the machine file, which holds its PLC script.
std::filesystem::path machine_folder(const std::string& config) {
  return std::filesystem::path(config).parent_path();
}

int run_on_simcard(const Options& options, RunStats& stats) {
  // A Ctrl-C or a SIGTERM ends the run in order: the machine disarmed, the
  // simulated card ended, the temporary folder gone.
  bx::platform::catch_stop_signals();
  SimCardRun card;
  Machine machine;
  PlcHost plc(machine_folder(options.config));
  std::string why = card.prepare(options.config);
  if (why.empty()) why = machine.start(card.config(), options.config);
  if (why.empty()) why = card.start_driver(machine.tp());
  if (!why.empty()) {
    card.finish(machine.tp());
    if (const int signal = bx::platform::stop_requested(); signal != 0) {
      // A stop while the card comes up ends the run as one while it runs:
      // with the summary of what ran (nothing), saying it was interrupted.
      stats.on_card = true;
      stats.interrupted_by = bx::platform::stop_signal_name(signal);
      stats.error_text = interrupted_text(stats.interrupted_by);
      print_summary(stdout, options.program, stats);
      std::fflush(stdout);
      return 128 + signal;
    }
    std::fprintf(stderr, "bxrun: %s\n", why.c_str());
    return 1;
  }
  // The PLC once the machine is up and its card's points are there.
  const int points_before = bxAPI_io_available_count(bxAPI_tp_io(machine.tp()));
  plc.start(machine.interp(), machine.tp(), false, stats);
  Progress progress(stats.total_lines);
  card.run(machine.tp(), machine.interp(), options.program, stats,
           [&](int line, double s) { progress.show(line, s); });
  progress.finish();
  // The run says what stopped it first; the program's own error otherwise.
  if (stats.error_text.empty() && bxAPI_interp_has_error(machine.interp())) {
    const BxError e = bxAPI_interp_last_error(machine.interp());
    stats.error_text = e.message;
    stats.error_line = e.line;
  } else if (stats.error_text.empty()) {
    stats.ok = true;
  }
  plc.finish(stats);
  take_registers(machine.tp(), points_before, stats);
  add_machine_notices(options.config, machine, stats);
  card.finish(machine.tp());
  machine.shut_down();
  print_summary(stdout, options.program, stats);
  std::fflush(stdout);
  if (const int signal = bx::platform::stop_requested(); signal != 0) return 128 + signal;
  return stats.ok && stats.vectors_executed == stats.vectors_sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  if (!std::filesystem::is_regular_file(options->program)) {
    std::fprintf(stderr, "bxrun: the program %s does not exist - name a G-code file\n",
                 options->program.c_str());
    return 2;
  }

  if (const std::string why = servo_rate_problem(options->config); !why.empty()) {
    std::fprintf(stderr, "bxrun: %s\n", why.c_str());
    return 2;
  }

  RunStats stats;
  stats.total_lines = count_lines(options->program);
  if (options->simcard) {
    if (!options->trace_csv.empty() || !options->svg.empty()) {
      std::fprintf(stderr, "bxrun: --trace and --svg need the simulated-time run; leave out --simcard\n");
      return 2;
    }
    return run_on_simcard(*options, stats);
  }
  // A Ctrl-C or a SIGTERM ends the run in order: the program stopped, the
  // PLC stopped and unloaded, then the machine shut down.
  bx::platform::catch_stop_signals();
  Machine machine;
  if (const std::string why = machine.start(options->config); !why.empty()) {
    std::fprintf(stderr, "bxrun: %s\n", why.c_str());
    return 2;
  }
  PlcHost plc(machine_folder(options->config));

  TraceCsv csv;
  if (std::string why; !options->trace_csv.empty() && !csv.open(options->trace_csv, machine.tp(), why)) {
    std::fprintf(stderr, "bxrun: cannot write %s (%s)\n", options->trace_csv.c_str(), why.c_str());
    return 2;
  }
  PathSvg svg;
  Progress progress(stats.total_lines);

  const int points_before = bxAPI_io_available_count(bxAPI_tp_io(machine.tp()));
  plc.start(machine.interp(), machine.tp(), true, stats);
  bxAPI_submit_file(machine.interp(), options->program);
  simulate(machine, stats, options->trace_csv.empty() ? nullptr : &csv, options->svg.empty() ? nullptr : &svg,
           progress, plc);
  progress.finish();
  plc.finish(stats);
  take_registers(machine.tp(), points_before, stats);

  if (!stats.interrupted_by.empty()) {
    stats.error_text = "interrupted by " + stats.interrupted_by + ": bxrun stopped the machine";
  } else if (bxAPI_interp_has_error(machine.interp())) {
    const BxError e = bxAPI_interp_last_error(machine.interp());
    stats.error_text = e.message;
    stats.error_line = e.line;
  } else {
    stats.ok = true;
  }

  bool files_ok = csv.close();
  if (!files_ok) std::fprintf(stderr, "bxrun: writing %s failed\n", options->trace_csv.c_str());
  if (!options->svg.empty()) {
    std::string why;
    if (!svg.write(options->svg, &why)) {
      std::fprintf(stderr, "bxrun: %s\n", why.c_str());
      files_ok = false;
    }
  }
  add_machine_notices(options->config, machine, stats);
  print_summary(stdout, options->program, stats);
  machine.shut_down();
  if (const int signal = bx::platform::stop_requested(); signal != 0) return 128 + signal;
  return stats.ok && files_ok ? 0 : 1;
}
