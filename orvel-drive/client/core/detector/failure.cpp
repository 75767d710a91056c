// The detector's failure values and their one-line diagnostic.

#include <fmt/format.h>

#include <cerrno>

#include "base/context.h"
#include "base/io.h"
#include "orvel-drive/client/core/detector/internal.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"
#include "orvel-drive/client/internal/store/sqlite.h"

namespace orveldrive::detector {

// Puts the detector's outcomes and failures into words. A failing step wraps its cause with
// OperationError, callers classify the result with IsFileBusy or IsNotIndexed, and
// FailureDiagnostic reduces the chain to one line. These readers look through the whole chain, so
// context added by a caller does not hide the step or its cause.
std::string_view String(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kCreated:
      return "created";
    case ChangeKind::kModified:
      return "modified";
    case ChangeKind::kDeleted:
      return "deleted";
    case ChangeKind::kTooLarge:
      return "too_large";
    case ChangeKind::kMoved:
      return "moved";
    case ChangeKind::kDeferred:
      return "deferred";
    case ChangeKind::kUnchanged:
      break;
  }
  // Reached also by values outside the enum, which match no case. With no default label, compilers
  // can warn when a new kind is missing above.
  return "unchanged";
}

// The base is initialised first, so the text is formatted while operation and state are still
// intact; the moves come after.
OperationFailure::OperationFailure(std::string operation, std::string state, base::Error cause)
    : base::ErrorNode(fmt::format("detector: operation={}{}: {}", operation, state, cause), "", {cause}),
      operation_(std::move(operation)),
      state_(std::move(state)) {}

base::Error OperationError(std::string operation, const base::Error& cause, std::string state) {
  // No cause gives no error, so a step may wrap its result without testing it first.
  if (!cause) return {};
  return base::MakeError<OperationFailure>(std::move(operation), std::move(state), cause);
}

bool IsFileBusy(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EBUSY || e == EAGAIN;
}

bool IsNotIndexed(const base::Error& err) { return base::Is(err, dao::ErrNotFound) || base::Is(err, ErrNotIndexed); }

namespace {

// The first match wins, so the order matters: a canceled call whose chain also holds EBUSY reads
// canceled, not file_busy.
std::string_view ErrorKind(const base::Error& err) {
  if (IsNotIndexed(err)) return "not_found";
  if (base::Is(err, base::Canceled)) return "canceled";
  if (base::Is(err, base::DeadlineExceeded)) return "deadline";
  if (IsFileBusy(err)) return "file_busy";
  int e = base::ErrnoOf(err);
  if (e == EACCES || e == EPERM) return "permission";
  if (e == ENOENT) return "file_absent";
  return "other";
}

}  // namespace

std::string FailureDiagnostic(const base::Error& err) {
  std::string operation = "unknown";
  std::string state;
  if (const auto* f = base::As<OperationFailure>(err)) {
    operation = f->operation();
    state = f->state();
  }
  // Added to state, which puts it before error_kind. Each state part brings its own leading space.
  if (const auto* m = base::As<dao::MoveMutationError>(err)) state += " dao_operation=" + m->DiagnosticOperation();
  std::string out = fmt::format("operation={}{} error_kind={}", operation, state, ErrorKind(err));
  if (int e = base::ErrnoOf(err); e != 0) out += fmt::format(" errno={}", e);
  if (const auto* db = base::As<store::SQLiteError>(err)) out += fmt::format(" db_code={}", db->extended_code());
  return out;
}

}  // namespace orveldrive::detector
