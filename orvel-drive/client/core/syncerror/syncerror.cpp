/*
 * Attaches string codes to errors and works out a code for errors that carry none. WithCode wraps
 * an error as the cause of a coded node, and CodeOf searches the whole cause chain, so errno and
 * network nodes still count beneath other wrappers.
 */
#include "orvel-drive/client/core/syncerror/syncerror.h"

#include <cerrno>

#include "base/context.h"
#include "base/io.h"

namespace orveldrive::syncerror {

namespace {

// Visits every node of the chain, depth first; stops when visit is true.
template <class F>
bool Walk(const base::Error& err, F&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const auto& c : err.causes()) {
    if (Walk(c, visit)) return true;
  }
  return false;
}

bool HoldsErrno(const base::Error& err, std::initializer_list<int> values) {
  return Walk(err, [&](const base::Error& e) {
    auto* n = dynamic_cast<const base::ErrnoErrorNode*>(e.node());
    if (n == nullptr) return false;
    for (int v : values) {
      if (n->err() == v) return true;
    }
    return false;
  });
}

template <class T>
bool Holds(const base::Error& err) {
  return base::As<T>(err) != nullptr;
}

std::string CauseText(const base::Error& cause) { return cause ? cause.text() : std::string("sync failure"); }

}  // namespace

// The base is initialised first, so it copies code and cause before the members move from them.
Error::Error(std::string code, base::Error cause)
    : base::ErrorNode(CauseText(cause), code, cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}),
      code_(std::move(code)),
      cause_(std::move(cause)) {}

base::Error WithCode(const base::Error& err, std::string_view code) {
  // A null error stays null, so success never turns into a coded failure.
  if (!err) return {};
  return base::MakeError<Error>(std::string(code), err);
}

std::string CodeOf(const base::Error& err) {
  if (!err) return "";
  // An explicit code outranks anything derived below; an empty one falls through to the errno and
  // network checks.
  if (auto* coded = base::As<Error>(err); coded != nullptr && !coded->Code().empty()) return coded->Code();
  if (HoldsErrno(err, {ENOSPC})) return std::string(kLocalDiskFull);
  if (HoldsErrno(err, {EACCES, EPERM})) return std::string(kLocalPermissionDenied);
  // A URLError counts by itself only on timeout, yet one caused by ECONNREFUSED still matches
  // through the errno list.
  bool url_timeout = Walk(err, [](const base::Error& e) {
    auto* u = dynamic_cast<const URLError*>(e.node());
    return u != nullptr && u->Timeout();
  });
  if (Holds<NetOpError>(err) || Holds<DNSError>(err) || url_timeout ||
      HoldsErrno(err, {ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNRESET})) {
    return std::string(kNetworkUnavailable);
  }
  return "";
}

}  // namespace orveldrive::syncerror
