// Each planner's configuration path texts, kept in a deque per planner so a
// text once handed out never moves; a new text is added only when the path
// changed since the last one.

#include "api/planner_texts.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "planner/planner.h"

namespace bx::api {
namespace {

struct KeptTexts {
  std::mutex lock;  // guards by_planner; a leaf lock
  std::unordered_map<const BxTP*, std::deque<std::string>> by_planner;
};

KeptTexts& kept() {
  // Never destroyed: a host thread may still ask while the process exits.
  static auto* texts = new KeptTexts();
  return *texts;
}

}  // namespace

const char* planner_config_path(BxTP* tp) noexcept {
  if (tp == nullptr) return "";
  try {
    std::string current = tp->config_path();
    KeptTexts& k = kept();
    std::lock_guard<std::mutex> lock(k.lock);
    std::deque<std::string>& texts = k.by_planner[tp];
    if (texts.empty() || texts.back() != current) texts.push_back(std::move(current));
    return texts.back().c_str();
  } catch (...) {
    return "";
  }
}

void forget_planner(const BxTP* tp) noexcept {
  try {
    KeptTexts& k = kept();
    std::lock_guard<std::mutex> lock(k.lock);
    k.by_planner.erase(tp);
  } catch (...) {
  }
}

}  // namespace bx::api
