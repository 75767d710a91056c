/*
 * Checks the span through the records that reach a collecting sink: refused changes, call order,
 * travel through contexts and parallel use. Each test that inspects a report calls Finish first,
 * because nothing reaches the sink before that.
 */
#include "orvel-drive/client/proxy/metricreporter/span.h"

#include <gtest/gtest.h>

#include <thread>

namespace orveldrive::metricreporter {
namespace {

struct CollectingSink final : Sink {
  std::mutex mu;
  std::vector<Record> got;
  void Report(const Record& r) override {
    std::lock_guard lock(mu);
    got.push_back(r);
  }
};

ZORBCall Call(std::string name) {
  ZORBCall c;
  c.InterfaceName = std::move(name);
  return c;
}

TEST(SpanTest, SettersRefuseNonPositiveIdsAndEverythingAfterFinish) {
  CollectingSink sink;
  // Fields set on the starting record must come through to the report unchanged, which the
  // InterfaceName check below relies on.
  Record start;
  start.InterfaceName = "head_object";
  auto span = NewSpan(start, &sink);
  EXPECT_FALSE(span->SetVolumeID(0));
  EXPECT_FALSE(span->SetVolumeID(-3));
  EXPECT_FALSE(span->SetSourceVolumeID(0));
  EXPECT_TRUE(span->SetVolumeID(7));
  // The second id replaces the first, so the report must hold 8, not 7.
  EXPECT_TRUE(span->SetVolumeID(8));
  EXPECT_TRUE(span->SetSourceVolumeID(9));
  EXPECT_TRUE(span->AddZORBCall(Call("get")));
  EXPECT_TRUE(span->Finish([](Record& r) {
    r.Success = true;
    r.ErrorType = "none";
    r.StatusCode = 200;
  }));

  EXPECT_FALSE(span->AddZORBCall(Call("late")));
  EXPECT_FALSE(span->SetVolumeID(10));
  EXPECT_FALSE(span->SetSourceVolumeID(10));
  EXPECT_FALSE(span->Finish());
  // ASSERT rather than EXPECT, since indexing got[0] on an empty vector would be undefined.
  ASSERT_EQ(sink.got.size(), 1u) << "a second Finish reports nothing";
  const Record& r = sink.got[0];
  EXPECT_EQ(r.InterfaceName, "head_object");
  EXPECT_EQ(r.VolumeID, 8);
  EXPECT_EQ(r.SourceVolumeID, 9);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ErrorType, "none");
  EXPECT_EQ(r.StatusCode, 200);
  ASSERT_EQ(r.ZORBCalls.size(), 1u);
  EXPECT_EQ(r.ZORBCalls[0].InterfaceName, "get");

  // Without a sink Finish still freezes the span.
  auto lone = NewSpan(Record{}, nullptr);
  EXPECT_TRUE(lone->Finish());
  EXPECT_FALSE(lone->AddZORBCall(Call("x")));
}

TEST(SpanTest, CallsAreReportedInSequenceOrder) {
  CollectingSink sink;
  auto span = NewSpan(Record{}, &sink);
  // These get sequences 0, 1 and 2; the reversal leaves 2, 1, 0 for Finish to sort back.
  for (const char* n : {"put", "head", "copy"}) ASSERT_TRUE(span->AddZORBCall(Call(n)));
  // Whatever the update does to the list, the report is in sequence order.
  ASSERT_TRUE(span->Finish([](Record& r) { std::reverse(r.ZORBCalls.begin(), r.ZORBCalls.end()); }));
  ASSERT_EQ(sink.got[0].ZORBCalls.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(sink.got[0].ZORBCalls[i].sequence, i);
  EXPECT_EQ(sink.got[0].ZORBCalls[0].InterfaceName, "put");
  EXPECT_EQ(sink.got[0].ZORBCalls[2].InterfaceName, "copy");
}

TEST(SpanTest, TravelsInTheContext) {
  EXPECT_EQ(SpanFromContext(base::Context::Background()), nullptr);
  // A null span stored on purpose must read the same as no span at all.
  EXPECT_EQ(SpanFromContext(WithSpan(base::Context::Background(), nullptr)), nullptr);
  auto span = NewSpan(Record{}, nullptr);
  base::Context ctx = WithSpan(base::Context::Background(), span);
  // The lookup goes through a derived context, so the span must be inherited and be the same
  // object, not a copy.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(SpanFromContext(child), span);
  cancel();
}

TEST(SpanConcurrencyTest, ParallelCallsGetDistinctSequences) {
  CollectingSink sink;
  auto span = NewSpan(Record{}, &sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) span->AddZORBCall(Call("c"));
    });
  }
  // Competes for the span's mutex with setters while calls are added. Ids start at 1 because 0
  // would be refused.
  std::thread finisher([&] {
    for (int i = 0; i < 100; ++i) span->SetVolumeID(i + 1);
  });
  for (auto& th : threads) th.join();
  finisher.join();
  // Runs only after both joins; an earlier Finish would refuse calls and the count would fall
  // short of 8 * 100 = 800.
  ASSERT_TRUE(span->Finish());
  const auto& calls = sink.got[0].ZORBCalls;
  ASSERT_EQ(calls.size(), 800u);
  // Numbering and appending happen under one lock, so position i must hold sequence i, without
  // gaps or repeats.
  for (uint64_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].sequence, i);
}

}  // namespace
}  // namespace orveldrive::metricreporter
