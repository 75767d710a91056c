#include "orvel-daemon/internal/errcode/errcode.h"

#include <algorithm>

namespace orveldaemon::errcode {

namespace {

// The walk of base::CodeOf (pre-order, depth first), visiting every code;
// visit returns true to stop the whole walk.
template <class Visit>
bool Walk(const base::Error& err, Visit& visit) {
  if (!err) return false;
  if (!err.code().empty() && visit(err.code())) return true;
  for (const base::Error& cause : err.causes()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

}  // namespace

base::Error New(std::string_view code, std::string_view message) {
  return base::NewCodedError(std::string(code), std::string(message));
}

Code Of(const base::Error& err) { return base::CodeOf(err); }

std::vector<Code> Codes(const base::Error& err) {
  std::vector<Code> out;
  auto visit = [&](const std::string& code) {
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    return false;
  };
  Walk(err, visit);
  return out;
}

}  // namespace orveldaemon::errcode
