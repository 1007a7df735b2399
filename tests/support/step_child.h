#pragma once
// A second process that a test drives step by step: a child that runs each
// step the test sends it, one at a time, and answers with a text. Two of
// them edit and save one file in the order the test sets, as two programs
// of a machine would.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bxtest {

class StepChild {
 public:
  // Forks a child that runs steps with run (as the user uid with the group
  // gid and the supplementary groups given, where uid is not the test's
  // own: root only). ready() is false with why() where it could not.
  explicit StepChild(std::function<std::string(int step)> run, unsigned uid, unsigned gid,
                     const std::vector<unsigned>& groups = {});
  ~StepChild();
  StepChild(const StepChild&) = delete;
  StepChild& operator=(const StepChild&) = delete;

  bool ready() const { return pid_ > 0; }
  const std::string& why() const { return why_; }

  // Asks the child to run step, without waiting for it.
  void start(int step);
  // The answer to the step started last, waited for a minute at most
  // (then "no answer").
  std::string answer();
  // start, then answer.
  std::string run(int step) {
    start(step);
    return answer();
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int told_ = -1;
  std::string why_;
};

}  // namespace bxtest
