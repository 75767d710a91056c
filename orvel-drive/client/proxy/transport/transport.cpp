/*
 * Classifies storage errors for the code above the transports. StatusCode finds a status in the
 * error or its chain, and the not-found and precondition tests build on it. Time-outs are
 * recognised apart from that, by walking the chain, since they need not carry a status.
 */
#include "orvel-drive/client/proxy/transport/transport.h"

#include "base/neterror.h"
#include "base/text.h"
#include "zorb/errors.h"
#include "base/sentinel.h"

namespace orveldrive::transport {

const base::Error ErrNotFound = base::NewSentinel("transport: not found");
const base::Error ErrEndpointRequired = base::NewSentinel("transport: endpoint/region/bucket required");

HeadTimeoutError::HeadTimeoutError(base::Duration budget)
    : base::ErrorNode(fmt::format("transport: HEAD request timed out (budget {})", base::FormatDuration(budget)), "",
                      {base::DeadlineExceeded}),
      budget_(budget) {}

base::Error NewHeadTimeoutError(base::Duration budget) { return base::MakeError<HeadTimeoutError>(budget); }

int StatusCode(const base::Error& err) {
  if (!err) return 0;
  // Looks at the outermost node alone. A status of 0 falls through, so a wrapped error can still
  // supply one.
  if (auto* s = dynamic_cast<const zorb::ZorbServerError*>(err.node()); s && s->status_code() != 0) {
    return s->status_code();
  }
  // An error with a status of its own wins wherever it sits in the chain.
  if (const auto* h = base::As<HTTPStatusCoder>(err)) return h->HTTPStatusCode();
  if (const auto* s = base::As<zorb::ZorbServerError>(err)) return s->status_code();
  return 0;
}

bool IsNotFound(const base::Error& err) { return err && (base::Is(err, ErrNotFound) || StatusCode(err) == 404); }

bool IsPreconditionFailed(const base::Error& err) { return StatusCode(err) == 412; }

bool ReportsTimeout(const base::Error& err) {
  if (base::IsTimeout(err)) return true;
  return base::internal::WalkChain(
      err,
      [](const base::ErrorNode* n, void*) {
        // A network error without a time-out does not match, so the walk can go on to deeper
        // causes.
        const auto* net = dynamic_cast<const base::NetError*>(n);
        return net != nullptr && net->Timeout();
      },
      nullptr);
}

std::string CleanVersionID(std::string_view version_id) {
  // Trimming serves the comparison only: " NULL " becomes empty, while " v1 " keeps its blanks.
  if (base::EqualFoldASCII(base::TrimSpace(version_id), "null")) return {};
  return std::string(version_id);
}

}  // namespace orveldrive::transport
