// Tool-centre-point control turned on and off, as a host runs it: the machine
// file loaded with the settings loaders, its kinematics with bx_kin_load_json
// and handed to the planner with bx_tp_set_kinematics (and to the
// interpreter), the programs of tests/fixtures/five_axis run through the
// interpreter into the planner, TCP done by the planner and by the
// interpreter, at 1 kHz and 4 kHz. Every cycle's motor commands are checked
// against each joint's limits (never above its speed, never above twice its
// acceleration, never more than three cycles on end above 1.45 times it), and
// where a move ends at rest the tool tip, worked out here from the joints
// through the kinematics, against the point the program gives.
// No threads: the interpreter queues the whole program before the first cycle.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bxcore/interp_config.h"
#include "bxcore/kinematics.h"
#include "bxcore/planner_api.h"
#include "bxcore/settings_loaders.h"
#include "interp/interp.h"
#include "planner/planner.h"
#include "support/temp_dir.h"

namespace {

struct Machine {
  const char* file;     // under five_axis/
  const char* letters;  // folder of its programs: the rotary letters they use
};

const Machine kMachines[] = {
    {"table-table.json", "ac"},
    {"head-head.json", "bc"},
    {"head-table.json", "bc"},
};

// The programs, each for both letter sets; those with G61 end every move at
// rest on its point.
const char* const kPrograms[] = {
    "tcp-on-off.ngc",     "g49-first.ngc",     "enter-exit.ngc",  "g43-5.ngc",       "tilted-entry.ngc",
    "tool-under-tcp.ngc", "no-tool-first.ngc", "incremental.ngc", "short-moves.ngc",
};

std::string fixture_path(const std::string& name) { return bxtest::fixture("five_axis/" + name).string(); }

// A machine set up from its file as a host sets it up; what failed, if
// anything, in failure.
struct Host {
  std::unique_ptr<BxTP> tp;
  std::unique_ptr<BxInterp> interp;
  BxKinematics kin;
  std::string failure;

  Host(const std::string& path, bool planner_tcp, double cycle) {
    auto need = [&](bool ok, const char* what) {
      if (!ok && failure.empty()) failure = what;
    };
    BxTPConfig config;
    need(bxAPI_tp_config_load_json(path, &config), "the planner settings");
    tp = std::make_unique<BxTP>(config);
    need(bxAPI_tp_load_motor_map_json(path, tp.get()), "the motor map");
    need(bxAPI_tp_load_axis_config_json(path, tp.get()), "the axis settings");
    need(tp->set_cycle_time(cycle), "the cycle time");
    BxInterpConfig interp_config;
    need(bxAPI_interp_config_load_json(path, &interp_config), "the interpreter settings");
    need(interp_config.tcp_in_tp, "TCP given to the planner by the machine file");
    interp = std::make_unique<BxInterp>(interp_config, tp.get());
    need(bx_kin_load_json(path, &kin) && kin.type != kBxKinNone, "the kinematics");
    bx_tp_set_kinematics(tp.get(), &kin);
    interp->kinematics = kin;
    interp->set_tcp_in_tp(planner_tcp);
  }
};

// What the program says, followed line by line: the tool lengths it sets,
// TCP and the active tool, and where each move must end.
class ProgramModel {
 public:
  ProgramModel(const BxKinematics& kin, char rot1, char rot2) : kin_(kin), rot_{rot1, rot2} {}

  struct End {
    BxPose point;  // the tip under TCP, else the joints
    bool tcp = false;
    BxVec3 tool{};
    std::optional<BxVec3> direction;  // G43.5 I J K: the tool's direction
  };

  // The move of one program line, given the joints where the last one
  // ended; none when the line makes no move.
  std::optional<End> line(const std::string& text, const BxPose& joints) {
    std::map<char, double> words;
    std::vector<double> g;
    for (size_t i = 0; i < text.size();) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
      if (c == '(') {
        const size_t close = text.find(')', i);
        i = close == std::string::npos ? text.size() : close + 1;
        continue;
      }
      if (!std::isalpha(static_cast<unsigned char>(c))) {
        ++i;
        continue;
      }
      char* end = nullptr;
      const double v = std::strtod(text.c_str() + i + 1, &end);
      i = static_cast<size_t>(end - text.c_str());
      if (c == 'G') {
        g.push_back(v);
      } else {
        words[c] = v;
      }
    }
    auto has_g = [&](double code) {
      for (double v : g)
        if (std::fabs(v - code) < 1e-9) return true;
      return false;
    };
    if (has_g(10)) {
      tools_[static_cast<int>(words['P'])] = {words['X'], words['Y'], words['Z']};
      return std::nullopt;
    }
    if (has_g(90)) incremental_ = false;
    if (has_g(91)) incremental_ = true;
    if (has_g(43)) tlo_ = tools_[static_cast<int>(words['H'])];
    if (has_g(43.4)) tcp_ = true;
    if (has_g(43.5)) {
      if (words.count('H')) tlo_ = tools_[static_cast<int>(words['H'])];
      tcp_ = true;
    }
    if (has_g(49)) {
      tlo_ = {};
      tcp_ = false;
    }
    if (has_g(0) || has_g(1)) moving_ = true;
    const char axes[5] = {'X', 'Y', 'Z', rot_[0], rot_[1]};
    bool any = false;
    for (char a : axes) any = any || words.count(a) != 0;
    if (!moving_ || !any) return std::nullopt;

    End e;
    e.tcp = tcp_;
    e.tool = {-tlo_[0], -tlo_[1], -tlo_[2]};
    // Where the machine stands, in the frame of this move.
    BxPose at = joints;
    if (tcp_) bx_kin_forward(&at, &joints, e.tool.data(), &kin_);
    e.point = at;
    for (int k = 0; k < 5; ++k) {
      const int i = k < 3 ? k : axis_index(axes[k]);
      if (!words.count(axes[k])) continue;
      const double offset = k < 3 && !tcp_ ? tlo_[static_cast<size_t>(k)] : 0.0;
      pose_axis(e.point, i) = incremental_ ? pose_axis(at, i) + words[axes[k]] : words[axes[k]] + offset;
    }
    if (tcp_ && (words.count('I') || words.count('J') || words.count('K')))
      e.direction = BxVec3{words['I'], words['J'], words['K']};
    return e;
  }

  static int axis_index(char letter) { return 3 + (letter - 'A'); }

 private:
  BxKinematics kin_;
  char rot_[2];
  std::map<int, BxVec3> tools_;
  BxVec3 tlo_{};
  bool tcp_ = false;
  bool incremental_ = false;
  bool moving_ = false;
};

// One axis of the machine as its motor commands show it.
struct Joint {
  int axis;
  double counts_per_unit;
  double velocity, accel;
  double worst_v = 0.0, worst_a = 0.0;
  long worst_v_cycle = 0, worst_a_cycle = 0;
  int above = 0, most_above = 0;  // cycles on end above 1.45 x its acceleration
};

struct LineEnd {
  long cycle = -1;
  BxPose joints;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void run_and_check(const Machine& m, const char* program, bool planner_tcp, double cycle) {
  const std::string path = fixture_path(std::string(m.letters) + "/" + program);
  std::ostringstream what_s;
  what_s << m.file << ", " << program << ", " << (planner_tcp ? "planner" : "interpreter") << " TCP, cycle "
         << cycle << " s";
  const std::string what = what_s.str();
  Host host(fixture_path(m.file), planner_tcp, cycle);
  ASSERT_EQ(host.failure, "") << "could not load it\n" << what;
  BxTP& tp = *host.tp;

  auto result = host.interp->run_file(path);
  ASSERT_TRUE(result.ok()) << result.error().message << "\n" << what;
  tp.mark_done();

  std::vector<Joint> joints;
  for (const BxMotorMap& mm : tp.motor_map()) {
    const BxAxisConfig a = tp.axis_config(mm.axis_idx);
    joints.push_back({mm.axis_idx, mm.counts_per_unit, a.max_velocity, a.max_accel});
  }
  auto pose_of = [&](const BxMotorOutput& out) {
    BxPose p;
    for (size_t k = 0; k < joints.size(); ++k)
      pose_axis(p, joints[k].axis) = out.motor[k] / joints[k].counts_per_unit;
    return p;
  };

  std::map<int32_t, LineEnd> ends;
  BxMotorOutput out;
  BxPose prev = pose_of(out);
  double prev_v[kBxAxisCount] = {};
  long k = 0;
  const long budget = static_cast<long>(120.0 / cycle);
  for (bool working = true; working && k < budget; ++k) {
    working = tp.cycle_update(out);  // the cycle that goes idle still moves
    const BxPose now = pose_of(out);
    for (Joint& j : joints) {
      const double v = (pose_axis(now, j.axis) - pose_axis(prev, j.axis)) / cycle;
      const double a = std::fabs(v - prev_v[j.axis]) / cycle;
      prev_v[j.axis] = v;
      if (std::fabs(v) / j.velocity > j.worst_v) {
        j.worst_v = std::fabs(v) / j.velocity;
        j.worst_v_cycle = k;
      }
      if (a / j.accel > j.worst_a) {
        j.worst_a = a / j.accel;
        j.worst_a_cycle = k;
      }
      j.above = a > 1.45 * j.accel ? j.above + 1 : 0;
      j.most_above = std::max(j.most_above, j.above);
    }
    prev = now;
    if (out.line != 0) ends[out.line] = {k, now};
  }
  ASSERT_LT(k, budget) << "the program never ended\n" << what;
  EXPECT_EQ(tp.last_fault(), "") << what;
  for (const Joint& j : joints) {
    const char letter = "XYZABCUVW"[j.axis];
    EXPECT_LE(j.worst_v, 1.0 + 1e-9) << letter << " at " << j.worst_v << " x its speed, cycle "
                                     << j.worst_v_cycle << "\n"
                                     << what;
    EXPECT_LE(j.worst_a, 2.0) << letter << " at " << j.worst_a << " x its acceleration, cycle "
                              << j.worst_a_cycle << "\n"
                              << what;
    EXPECT_LE(j.most_above, 3) << letter << " above 1.45 x its acceleration for " << j.most_above
                               << " cycles on end\n"
                               << what;
  }

  // Each move's end: every one under exact stop, else the last one (where
  // the machine comes to rest).
  const std::vector<std::string> text = lines_of(bxtest::read_file(path));
  const bool exact_stop = bxtest::read_file(path).find("G61") != std::string::npos;
  const char rot1 = m.letters[0] == 'a' ? 'A' : 'B';
  ProgramModel model(host.kin, rot1, 'C');
  BxPose at;    // the joints the program has the machine at; it starts at the origin
  BxPose last;  // the joints the machine was at last
  std::optional<ProgramModel::End> last_end;
  for (size_t i = 0; i < text.size(); ++i) {
    const int32_t line = static_cast<int32_t>(i) + 1;
    std::optional<ProgramModel::End> e = model.line(text[i], at);
    if (!e) continue;
    const auto seen = ends.find(line);
    // Without exact stop a short move may be merged into the next one.
    ASSERT_TRUE(seen != ends.end() || !exact_stop) << "line " << line << " never ran\n" << what;
    if (seen != ends.end()) last = seen->second.joints;
    if (e->direction) {
      // The rotaries are the machine's to choose: the tool's direction in the
      // work, from the tip of no tool to the tip, is what the line gives.
      ASSERT_TRUE(seen != ends.end()) << "line " << line << " never ran\n" << what;
      const BxPose& j = seen->second.joints;
      for (char r : {rot1, 'C'}) {
        const int a = ProgramModel::axis_index(r);
        pose_axis(e->point, a) = pose_axis(j, a);
      }
      BxPose tip, bare;
      const double none[3] = {0.0, 0.0, 0.0};
      bx_kin_forward(&tip, &j, e->tool.data(), &host.kin);
      bx_kin_forward(&bare, &j, none, &host.kin);
      const BxVec3 d{tip.x - bare.x, tip.y - bare.y, tip.z - bare.z};
      const BxVec3& want = *e->direction;
      const double dn = std::hypot(d[0], d[1], d[2]), wn = std::hypot(want[0], want[1], want[2]);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(d[c] / dn, want[c] / wn, 1e-6) << "line " << line << " points the tool elsewhere\n"
                                                   << what;
    }
    at = e->point;
    if (e->tcp) bx_kin_inverse(&at, &e->point, e->tool.data(), &host.kin);
    last_end = e;
    if (!exact_stop) continue;
    BxPose reached = last;
    if (e->tcp) bx_kin_forward(&reached, &last, e->tool.data(), &host.kin);
    for (int a = 0; a < kBxAxisCount; ++a) {
      EXPECT_NEAR(pose_axis(reached, a), pose_axis(e->point, a), a < 3 ? 0.01 : 1e-6)
          << "line " << line << " ends off its point on "
          << "XYZABCUVW"[a] << "\n"
          << what;
    }
  }
  // The machine comes to rest at the end of the last move.
  ASSERT_TRUE(last_end.has_value()) << what;
  BxPose reached = last;
  if (last_end->tcp) bx_kin_forward(&reached, &last, last_end->tool.data(), &host.kin);
  for (int a = 0; a < kBxAxisCount; ++a) {
    EXPECT_NEAR(pose_axis(reached, a), pose_axis(last_end->point, a), a < 3 ? 0.01 : 1e-6)
        << "the last move ends off its point on "
        << "XYZABCUVW"[a] << "\n"
        << what;
  }
}

class FiveAxisTransitions : public ::testing::TestWithParam<Machine> {};

TEST_P(FiveAxisTransitions, EntriesAndExitsKeepEveryJointWithinItsLimits) {
  for (const char* program : kPrograms) {
    for (const bool planner_tcp : {true, false}) {
      for (const double cycle : {0.001, 0.00025}) {
        run_and_check(GetParam(), program, planner_tcp, cycle);
        if (HasFatalFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FiveAxisTransitions, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
