/*
 * Checks how errors nest, how they are looked up and how they travel inside a Result. The error
 * tests build chains with Wrap, Join, Errorf and WithCode, then search them with Is, As and
 * CodeOf, which must see through the layers. Two constants with one text separate identity from
 * wording. The Result tests cover early return through BASE_TRY and a Result whose value is itself
 * optional.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>

#include "base/result.h"

namespace base {
namespace {

const Error ErrSentinel = NewError("dao: not found");
const Error ErrOther = NewError("dao: not found");  // same text, other identity

class PathError : public ErrorNode {
 public:
  // The base is initialised before the member, so the message is built from the parameter before
  // std::move empties it. Passing {cause} links the cause into the chain.
  PathError(std::string path, Error cause)
      : ErrorNode("open " + path + ": " + cause.text(), "", {cause}), path(std::move(path)) {}
  std::string path;
};

TEST(ErrorTest, NilIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
  // Context added to a success must leave it a success, so callers can wrap without testing first.
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, IdentityFoundThroughWrappingAndJoins) {
  Error wrapped = Errorf("store: load {}: {}", 7, ErrSentinel);
  EXPECT_EQ(wrapped.text(), "store: load 7: dao: not found");
  Error deeper = Wrap(wrapped, "syncer");
  // The sentinel now sits below the join, the "syncer" wrap and the Errorf node.
  Error joined = Join({NewError("first"), deeper});
  EXPECT_EQ(joined.text(), "first\nsyncer: store: load 7: dao: not found");
  for (const Error& e : {wrapped, deeper, joined}) {
    EXPECT_TRUE(Is(e, ErrSentinel)) << e.text();
    EXPECT_FALSE(Is(e, ErrOther)) << "identity is by node, not text";
  }
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  // Nil matches nil only, not a sentinel.
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgumentButNotText) {
  Error a = NewError("a"), b = NewError("b");
  Error both = Errorf("x: {} and {}", a, b);
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // A string argument adds wording but no link to the node it came from.
  Error text_only = Errorf("x: {}", a.text());
  EXPECT_EQ(text_only.text(), "x: a");
  EXPECT_FALSE(Is(text_only, a));
}

TEST(ErrorTest, TypedLookupAndCodesThroughTheChain) {
  Error cause = NewCodedError("local_disk_full", "no space left on device");
  Error typed = MakeError<PathError>("/tmp/x", cause);
  Error outer = Join({NewError("unrelated"), Wrap(typed, "applier: write")});
  const PathError* pe = As<PathError>(outer);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->path, "/tmp/x");
  EXPECT_EQ(As<PathError>(cause), nullptr);
  EXPECT_EQ(CodeOf(outer), "local_disk_full");
  EXPECT_EQ(CodeOf(NewError("plain")), "");
}

TEST(ErrorTest, CodeOfTakesFirstCodedDepthFirst) {
  Error left = Wrap(NewCodedError("FIRST", "deep"), "left");
  Error right = NewCodedError("SECOND", "shallow");
  // "FIRST" lies one level deeper than "SECOND", so a level-by-level search would return the wrong
  // one.
  EXPECT_EQ(CodeOf(Join({left, right})), "FIRST");
  EXPECT_EQ(CodeOf(WithCode("OUTER", "outer", left)), "OUTER");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("half: odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // BASE_TRY declares h on success and returns the error from Quarter otherwise: 8 gives 4, then
  // 2.
  BASE_TRY(int h, Half(v));
  BASE_TRY(int q, Half(h));
  return q;
}

TEST(ResultTest, ValueOrErrorAndTry) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half fails on that 3.
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "half: odd value 3");
  Result<int> from_nil = Error();
  EXPECT_FALSE(from_nil.ok()) << "a nil error never makes a value appear";
}

// A Result of an optional made from std::nullopt holds an empty optional.
// Built over bytes that read as "engaged", a Result that held no value at
// all would show a value there.
TEST(ResultTest, AnOptionalMadeFromNulloptIsAnEmptyValue) {
  alignas(Result<std::optional<int>>) unsigned char buf[sizeof(Result<std::optional<int>>)];
  std::memset(buf, 1, sizeof buf);
  auto* r = new (buf) Result<std::optional<int>>(std::nullopt);
  ASSERT_TRUE(r->ok());
  EXPECT_FALSE(r->value().has_value());
  // Placement new leaves destruction to the caller.
  r->~Result();
  Result<std::optional<int>> some = 3;
  EXPECT_EQ(some.value(), std::optional<int>(3));
}

}  // namespace
}  // namespace base
