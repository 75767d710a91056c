// A small option parser for the daemon's command line.
//
// Options are written "-name value", "-name=value", "--name value" or
// "--name=value"; a boolean option may stand alone ("-name") or take
// "=true"/"=false". Parsing stops at the first argument that is not an
// option (or after "--"). "-h", "-help" and "--help" ask for the usage
// text unless such an option is defined. Errors are written to the output
// followed by the usage text, and returned.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace orveldaemon::run {

// "flag: help requested"
extern const base::Error ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, base::Writer& output) : name_(std::move(name)), output_(output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each option writes into *target; its current value is the default.
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);
  void Duration(std::string name, base::Duration* target, std::string help);

  // Called on a parse error or a help request; the default prints the
  // option listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  base::Error Parse(const std::vector<std::string>& args);

  // Whether the option appeared on the command line (even with an empty
  // value).
  bool Visited(std::string_view name) const { return visited_.count(name) > 0; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // One entry per option, in definition order:
  //   "  --name type\n    \thelp (default value)\n"
  void PrintDefaults() const;
  base::Writer& output() const { return output_; }

 private:
  enum class Kind { kBool, kString, kInt, kDuration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;
  };

  void Define(std::string name, Kind kind, void* target, std::string help, std::string default_text);
  base::Error Fail(std::string message);
  base::Error Set(Flag& f, std::string_view value);

  std::string name_;
  base::Writer& output_;
  std::vector<Flag> flags_;
  std::function<void()> usage_;
  std::set<std::string, std::less<>> visited_;
  std::vector<std::string> rest_;
};

}  // namespace orveldaemon::run
