/*
 * Decides which scripted rule, if any, changes the answer to a request. Add compiles a rule's
 * pattern once; Next walks the rules in the order added, counts matches, and hands back a copy of
 * the acting rule, so a later Clear does not affect it. One mutex guards the list and the
 * counters.
 */
#include "testing/fakehttp/faults.h"

#include <re2/re2.h>

#include "base/text.h"
#include "testing/fakehttp/url.h"

namespace fakehttp {

struct FaultScript::Entry {
  Rule rule;
  std::unique_ptr<RE2> pattern;
  int matched = 0;
};

int FaultScript::Add(Rule rule) {
  auto entry = std::make_shared<Entry>();
  entry->pattern = std::make_unique<RE2>(rule.pattern, RE2::Quiet);
  bool valid = entry->pattern->ok();
  entry->rule = std::move(rule);
  std::lock_guard lock(mu_);
  // A refused pattern still takes a slot, so later indexes count it: good, bad, good return 0, -1
  // and 2.
  rules_.push_back(entry);
  return valid ? int(rules_.size()) - 1 : -1;
}

void FaultScript::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

int FaultScript::Matched(int index) const {
  std::lock_guard lock(mu_);
  if (index < 0 || size_t(index) >= rules_.size()) return 0;
  return rules_[size_t(index)]->matched;
}

std::optional<std::pair<int, Rule>> FaultScript::Next(std::string_view method, std::string_view subject,
                                                     std::string_view query) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<int, Rule>> acting;
  for (size_t i = 0; i < rules_.size(); ++i) {
    Entry& e = *rules_[i];
    const Rule& r = e.rule;
    if (!e.pattern->ok()) continue;
    if (!r.method.empty() && !base::EqualFoldASCII(r.method, method)) continue;
    if (!RE2::FullMatch(re2::StringPiece(subject.data(), subject.size()), *e.pattern)) continue;
    if (!r.query_param.empty() && !QueryHasParam(query, r.query_param)) continue;
    // With from = 2 and times = 2, n = 1 does not act, 2 and 3 do, and 4 does not.
    int n = ++e.matched;
    bool acts = n >= r.from && (r.times < 0 || n < r.from + r.times);
    // The loop goes on after a rule is found, because later rules must still count this request.
    if (acts && !acting) acting.emplace(int(i), r);
  }
  return acting;
}

bool QueryHasParam(std::string_view query, std::string_view name) {
  auto params = ParseQuery(query);
  if (!params) return false;
  for (auto& [n, v] : *params) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace fakehttp
