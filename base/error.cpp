/*
 * Builds immutable error nodes and searches the chains they form. The functions that create errors
 * go through MakeError, and the wrapping ones hold their causes by shared reference, so a cause
 * lives as long as an error that wraps it. Is and CodeOf are visitors run by WalkChain, which
 * fixes one search order for both.
 */
#include "base/error.h"

#include <mutex>
#include <vector>

#include "base/sentinel.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_LSAN 1
#endif
#endif
#if ORVEL_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

ErrorNode::ErrorNode(std::string text, std::string code, std::vector<Error> causes)
    : text_(std::move(text)), code_(std::move(code)), causes_(std::move(causes)) {}

const std::string& Error::text() const { return node_ ? node_->text() : kEmpty; }
const std::string& Error::code() const { return node_ ? node_->code() : kEmpty; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes() : kNoCauses; }

Error KeepSentinel(Error err) {
  // Kept on purpose: a library unloaded with dlclose takes the registry's
  // pointer with it, so the leak checker is told not to count this.
#if ORVEL_LSAN
  __lsan::ScopedDisabler keep;
#endif
  static std::mutex mu;
  // Holding a copy keeps the node alive after the caller's own copies are gone, even while other
  // statics are being destroyed.
  static auto* kept = new std::vector<Error>();  // never destroyed
  std::lock_guard lock(mu);
  kept->push_back(err);
  return err;
}

Error NewSentinel(std::string text) { return KeepSentinel(NewError(std::move(text))); }

Error NewError(std::string text) { return MakeError<ErrorNode>(std::move(text), std::string(), std::vector<Error>{}); }

Error NewCodedError(std::string code, std::string text) {
  return MakeError<ErrorNode>(std::move(text), std::move(code), std::vector<Error>{});
}

Error WrapWithText(std::string text, std::vector<Error> causes) {
  // If every cause is nil the result is still a non-nil error with the given text, unlike Join.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return MakeError<ErrorNode>(std::move(text), std::string(), std::move(causes));
}

Error WithCode(std::string code, std::string text, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return MakeError<ErrorNode>(std::move(text), std::move(code), std::move(causes));
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return MakeError<ErrorNode>(std::move(text), std::string(), std::vector<Error>{cause});
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text.push_back('\n');
    text += errs[i].text();
  }
  // Even a single survivor gets a new node, with the same text but no code of its own; Is and
  // CodeOf still reach the original through the causes.
  return MakeError<ErrorNode>(std::move(text), std::string(), std::move(errs));
}

namespace internal {
bool WalkChain(const Error& err, bool (*visit)(const ErrorNode*, void*), void* ctx) {
  if (!err) return false;
  // True from visit ends the whole walk at once. A cause shared by two branches is visited once
  // per path until then.
  if (visit(err.node(), ctx)) return true;
  for (const Error& c : err.causes()) {
    if (WalkChain(c, visit, ctx)) return true;
  }
  return false;
}
}  // namespace internal

bool Is(const Error& err, const Error& target) {
  // Nil has no node to look for, so a nil target matches only a nil err.
  if (!target) return !err;
  struct Ctx {
    const ErrorNode* target;
  } ctx{target.node()};
  return internal::WalkChain(
      err, [](const ErrorNode* n, void* c) { return n == static_cast<Ctx*>(c)->target; }, &ctx);
}

std::string CodeOf(const Error& err) {
  struct Ctx {
    std::string code;
  } ctx;
  internal::WalkChain(
      err,
      [](const ErrorNode* n, void* c) {
        // Wrap adds nodes without a code, so the search moves on to the causes: a wrapped coded
        // error still reports its code.
        if (n->code().empty()) return false;
        static_cast<Ctx*>(c)->code = n->code();
        return true;
      },
      &ctx);
  return ctx.code;
}

}  // namespace base
