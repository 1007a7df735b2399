#pragma once
// bxrun run as a user runs it, for the tools suite: to its end with its
// output in files, or started on its own for a test that signals it, and
// the numbers and lines of its summary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

extern char** environ;

namespace bxrun_run {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// One run with args, its output in dir; environment goes before the command
// ("NAME=value ", "timeout 120 ").
inline RunResult run_bxrun(const bxtest::TempDir& dir, const std::string& args,
                           const std::string& environment = "") {
  const auto out = dir.path() / "stdout.txt";
  const auto err = dir.path() / "stderr.txt";
  const std::string cmd =
      environment + std::string(BXRUN_PATH) + " " + args + " >" + out.string() + " 2>" + err.string();
  const int rc = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = bxtest::read_file(out);
  r.err = bxtest::read_file(err);
  return r;
}

// The number after label at the start of a summary line; -1 when there is none.
inline double summary_number(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream rest(line.substr(label.size()));
    double value = -1.0;
    if (rest >> value) return value;
  }
  return -1.0;
}

// The summary lines that begin with label, each with a line feed.
inline std::string summary_lines(const std::string& out, const std::string& label) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label, 0) == 0) kept += line + "\n";
  }
  return kept;
}

// text with the count of the PLC's late scans taken out (", 3 late, " becomes
// ", "): they are timed on this computer's clock, not the machine's.
inline std::string without_late_scans(std::string text) {
  const size_t late = text.find(" late, ");
  const size_t from = late == std::string::npos ? late : text.rfind(", ", late);
  if (from != std::string::npos) text.erase(from, late + 5 - from);
  return text;
}

// The notice lines of a summary.
inline std::string notices(const std::string& out) { return summary_lines(out, "notice "); }

// The summary block of bxrun's output (what follows the program line).
inline std::string summary_of(const std::string& out) {
  const size_t at = out.find("program          ");
  return at == std::string::npos ? std::string() : out.substr(at);
}

// bxrun started on its own, its standard output and error in files, its
// temporary and lock folders in dir.
class SpawnedRun {
 public:
  SpawnedRun(const bxtest::TempDir& dir, const std::vector<std::string>& args) : dir_(dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("ProgramData=", 0) != 0) env.push_back(entry);
    }
    env.push_back("TMPDIR=" + dir.path().string());
    env.push_back("ProgramData=" + dir.path().string());
    std::vector<std::string> words{BXRUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path() / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Whatever this test runs under, bxrun starts with the stop signals at
    // their defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, BXRUN_PATH, &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SpawnedRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SpawnedRun(const SpawnedRun&) = delete;
  SpawnedRun& operator=(const SpawnedRun&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return bxtest::read_file(dir_.path() / "stdout.txt"); }
  std::string err() const { return bxtest::read_file(dir_.path() / "stderr.txt"); }
  // Its exit status once it ended within the limit, else -1.
  int wait(std::chrono::seconds limit) {
    int status = 0;
    if (!bxtest::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  const bxtest::TempDir& dir_;
  pid_t pid_ = -1;
};

}  // namespace bxrun_run
