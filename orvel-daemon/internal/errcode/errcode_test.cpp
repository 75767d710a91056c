/*
 * Checks that a coded sentinel keeps its text and identity when wrapped, then runs Of, Found and
 * Codes over one table of error shapes, so the three must agree on the same walk order.
 */
#include "orvel-daemon/internal/errcode/errcode.h"

#include <gtest/gtest.h>

namespace orveldaemon::errcode {
namespace {

// A typed error that maps its own kind to a code, as the sandbox runner's
// error does.
class KindError : public base::ErrorNode {
 public:
  enum Kind { kNone, kSpawn };
  KindError(Kind kind, base::Error cause)
      : base::ErrorNode("runner: failed", kind == kSpawn ? "SANDBOX_SPAWN_FAILED" : "", {std::move(cause)}) {}
};

const base::Error ErrA = New("A", "alpha failed");
const base::Error ErrB = New("B", "beta failed");
const base::Error ErrC = New("C", "gamma failed");

TEST(DaemonErrcodeTest, SentinelTextIsMessageAndIdentityHolds) {
  EXPECT_EQ(ErrA.text(), "alpha failed");
  EXPECT_EQ(Of(ErrA), "A");
  base::Error wrapped = base::Errorf("op: {}", ErrA);
  EXPECT_TRUE(base::Is(wrapped, ErrA));
  // A second New with the same code and text builds a separate node, and Is compares nodes, so
  // equal content must not match.
  EXPECT_FALSE(base::Is(wrapped, New("A", "alpha failed")));
}

TEST(DaemonErrcodeTest, WalkTable) {
  // The members are out of alphabetical order, so a Codes that sorted its result would fail the
  // joined cases.
  base::Error joined = base::Join({ErrB, ErrA, ErrC});
  struct Case {
    const char* name;
    base::Error err;
    Code of;
    std::vector<Code> codes;
  };
  // In the depth-first case C lies two wrappers down in the first member while A is a direct
  // member of the join; a breadth-first walk would meet A first and return it from Of.
  const Case cases[] = {
      {"nil", base::Error(), "", {}},
      {"uncoded leaf", base::NewError("plain"), "", {}},
      {"own code before joined causes",
       base::WithCode("A", "outer", joined),
       "A",
       {"A", "B", "C"}},
      {"uncoded wrapper over join", base::Errorf("ctx: {}", joined), "B", {"B", "A", "C"}},
      {"empty code is skipped", base::WithCode("", "outer", ErrC), "C", {"C"}},
      {"depth first beats breadth",
       base::Join({base::Errorf("x: {}", base::Errorf("y: {}", ErrC)), ErrA}),
       "C",
       {"C", "A"}},
      {"nested joins", base::Join({base::NewError("p"), base::Join({base::NewError("q"), ErrB}), ErrA}), "B", {"B", "A"}},
      {"typed node with code", base::MakeError<KindError>(KindError::kSpawn, ErrA), "SANDBOX_SPAWN_FAILED",
       {"SANDBOX_SPAWN_FAILED", "A"}},
      {"typed node without code", base::MakeError<KindError>(KindError::kNone, ErrB), "B", {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Of(c.err), c.of);
    EXPECT_EQ(Found(c.err), !c.of.empty());
    EXPECT_EQ(Codes(c.err), c.codes);
  }
}

}  // namespace
}  // namespace orveldaemon::errcode
