// Errors as values.
//
// An `Error` is either nil (success) or a shared, immutable node holding the
// error's full text, an optional string code and the causes it wraps. Errors
// are cheap to copy and safe to share between threads.
//
//   Error err = Errorf("store: open {}: {}", path, cause);   // wraps cause
//   if (Is(err, ErrNotFound)) ...                           // identity test
//   if (auto* e = As<MyError>(err)) ...                     // typed lookup
//   CodeOf(err)                                             // first code met
//
// Identity is by node: a sentinel declared once (`NewError("dao: not found")`)
// matches only itself, however deep in a chain it sits. The chain is walked
// depth first, a node before its causes, causes in order.
//
// Custom error types derive from `ErrorNode` and are made with `MakeError<T>`.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error;

// One node of an error chain. Subclass it for typed errors.
class ErrorNode {
 public:
  ErrorNode(std::string text, std::string code, std::vector<Error> causes);
  virtual ~ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }
  const std::vector<Error>& causes() const { return causes_; }

 private:
  std::string text_;
  std::string code_;
  std::vector<Error> causes_;
};

class Error {
 public:
  Error() = default;  // nil: no error
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message; empty for nil.
  const std::string& text() const;
  // This node's own code (not the chain's; see CodeOf).
  const std::string& code() const;
  // The causes wrapped directly by this node.
  const std::vector<Error>& causes() const;
  const ErrorNode* node() const { return node_.get(); }

  // Same node (identity), as Go's == on error values.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A leaf error with a fixed text. Declare sentinels once, e.g.
//   inline const base::Error ErrNotFound = base::NewError("dao: not found");
Error NewError(std::string text);
// A leaf error carrying a code.
Error NewCodedError(std::string code, std::string text);
// An error with the given text that wraps `causes` (nil causes are dropped).
Error WrapWithText(std::string text, std::vector<Error> causes);
// An error with `code` and `text` that wraps `cause` (may be nil).
Error WithCode(std::string code, std::string text, Error cause = {});

// "context: cause" keeping cause in the chain; nil cause gives nil.
Error Wrap(const Error& cause, std::string_view context);

// Joins errors: nil ones are dropped; none left gives nil; the text is the
// texts joined by newlines (as Go's errors.Join).
Error Join(std::vector<Error> errs);

// Identity test through the chain.
bool Is(const Error& err, const Error& target);

// Typed lookup through the chain: the first node of type T, or nullptr.
template <class T>
const T* As(const Error& err);

// The code of the first coded node met depth first; empty if none.
std::string CodeOf(const Error& err);

// Builds a typed error node.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace internal {
bool WalkChain(const Error& err, bool (*visit)(const ErrorNode*, void*), void* ctx);
template <class T>
struct Collect {
  static void Add(std::vector<Error>& out, const T&) {}
};
template <>
struct Collect<Error> {
  static void Add(std::vector<Error>& out, const Error& e) {
    if (e) out.push_back(e);
  }
};
}  // namespace internal

// Formats a message with fmt and wraps every non-nil `Error` argument: the
// errors print as their text and stay in the chain (Go's %w). Format an
// error's `.text()` instead when it must not be wrapped.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (internal::Collect<std::remove_cvref_t<Args>>::Add(causes, args), ...);
  return WrapWithText(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

template <class T>
const T* As(const Error& err) {
  struct Ctx {
    const T* found = nullptr;
  } ctx;
  internal::WalkChain(
      err,
      [](const ErrorNode* n, void* c) {
        if (auto* t = dynamic_cast<const T*>(n)) {
          static_cast<Ctx*>(c)->found = t;
          return true;
        }
        return false;
      },
      &ctx);
  return ctx.found;
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : std::string_view("<nil>"), ctx);
  }
};
