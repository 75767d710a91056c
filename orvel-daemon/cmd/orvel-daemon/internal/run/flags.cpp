#include "orvel-daemon/cmd/orvel-daemon/internal/run/flags.h"

#include <fmt/format.h>

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"

namespace orveldaemon::run {

const base::Error ErrHelp = base::NewSentinel("flag: help requested");

namespace {

const base::Error ErrParse = base::NewSentinel("parse error");
const base::Error ErrRange = base::NewSentinel("value out of range");

bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::Define(std::string name, Kind kind, void* target, std::string help, std::string default_text) {
  flags_.push_back(Flag{std::move(name), kind, target, std::move(help), std::move(default_text)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  Define(std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : "false");
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  Define(std::move(name), Kind::kString, target, std::move(help), *target);
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  Define(std::move(name), Kind::kInt, target, std::move(help), std::to_string(*target));
}

void FlagSet::Duration(std::string name, base::Duration* target, std::string help) {
  Define(std::move(name), Kind::kDuration, target, std::move(help), base::FormatDuration(*target));
}

base::Error FlagSet::Fail(std::string message) {
  base::Error err = base::NewError(std::move(message));
  (void)output_.Write(err.text() + "\n");
  if (usage_) {
    usage_();
  } else {
    PrintDefaults();
  }
  return err;
}

base::Error FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) return ErrParse;
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::kInt: {
      std::optional<int64_t> v = config::ParseDecimal(value);
      if (!v) {
        // Distinguish a well-formed number that does not fit.
        std::string_view digits = value;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        return all_digits ? ErrRange : ErrParse;
      }
      *static_cast<int64_t*>(f.target) = *v;
      return {};
    }
    case Kind::kDuration: {
      base::Result<base::Duration> d = base::ParseDuration(value);
      if (!d.ok()) return ErrParse;
      *static_cast<base::Duration*>(f.target) = *d;
      return {};
    }
  }
  return ErrParse;
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = nullptr;
    for (Flag& f : flags_) {
      if (f.name == name) flag = &f;
    }
    if (!flag) {
      if (name == "help" || name == "h") {
        if (usage_) {
          usage_();
        } else {
          PrintDefaults();
        }
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::kBool) {
      if (base::Error err = Set(*flag, has_value ? std::string_view(value) : std::string_view("true"))) {
        return Fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, err.text()));
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (base::Error err = Set(*flag, value)) {
        return Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, err.text()));
      }
    }
    visited_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const Flag& f : flags_) {
    out += "  --" + f.name;
    switch (f.kind) {
      case Kind::kBool:
        break;
      case Kind::kString:
        out += " string";
        break;
      case Kind::kInt:
        out += " int";
        break;
      case Kind::kDuration:
        out += " duration";
        break;
    }
    out += "\n    \t" + f.help;
    bool zero = f.default_text.empty() || (f.kind == Kind::kBool && f.default_text == "false") ||
                (f.kind == Kind::kInt && f.default_text == "0") || (f.kind == Kind::kDuration && f.default_text == "0s");
    if (!zero) {
      out += f.kind == Kind::kString ? " (default " + base::Quote(f.default_text) + ")"
                                     : " (default " + f.default_text + ")";
    }
    out += "\n";
  }
  (void)output_.Write(out);
}

}  // namespace orveldaemon::run
