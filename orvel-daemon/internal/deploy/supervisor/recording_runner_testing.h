// A Runner for tests: records every call and answers from a script of
// outcomes keyed by the call's first argument after "--user" (or its first
// argument): a failing exit status ("answered"), a program that did not
// start, or success with an output.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

namespace orveldaemon::deploy::supervisor {

class RecordingRunner final : public Runner {
 public:
  enum class Outcome { kOk, kFail, kNotRun };
  struct Answer {
    Outcome outcome = Outcome::kOk;
    std::string output;
  };

  // The answer for calls whose verb is `verb` ("bootout", "print", "show" …).
  void Script(const std::string& verb, Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    script_[verb] = std::move(a);
  }
  // "program arg arg …" of each call, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Called before answering (to look at the files at that moment).
  std::function<void(const std::vector<std::string>&)> on_call;

  base::Error Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  std::string* output) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    std::string verb;
    for (const auto& a : args)
      if (a != "--user") {
        verb = a;
        break;
      }
    Answer a;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(line);
      if (auto it = script_.find(verb); it != script_.end()) a = it->second;
    }
    if (on_call) on_call(args);
    *output = a.output;
    switch (a.outcome) {
      case Outcome::kOk: return {};
      case Outcome::kFail: return base::NewError(program + ": exit status 1");
      case Outcome::kNotRun:
        return base::Errorf("{}: {}: {}", program, ErrCommandNotRun, base::NewError("no such file or directory"));
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> script_;
  std::vector<std::string> calls_;
};

}  // namespace orveldaemon::deploy::supervisor
