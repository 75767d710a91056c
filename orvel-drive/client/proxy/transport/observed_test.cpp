#include "orvel-drive/client/proxy/transport/observed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/transport/raw_http.h"
#include "orvel-drive/client/proxy/transport/stub_transport_test.h"
#include "orvel-drive/client/proxy/transport/transport_world_test.h"
#include "zorb/errors.h"

namespace orveldrive::transport {
namespace {

using metricreporter::Record;
using metricreporter::ZORBCall;

class RecordSink final : public metricreporter::Sink {
 public:
  void Report(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A context with a span and the calls recorded in it so far.
struct Spanned {
  RecordSink sink;
  std::shared_ptr<metricreporter::Span> span = metricreporter::NewSpan(Record{}, &sink);
  base::Context ctx = metricreporter::WithSpan(Bg(), span);
  std::vector<ZORBCall> Calls() {
    span->Finish();
    auto r = sink.records();
    return r.empty() ? std::vector<ZORBCall>{} : r.back().ZORBCalls;
  }
};

Credential Vol(int64_t volume) {
  Credential c;
  c.VolumeID = volume;
  return c;
}

TEST(ObservedTransportTest, OffersExactlyTheInnerCapabilities) {
  for (int mask = 0; mask < 16; ++mask) {
    auto inner = std::make_shared<StubTransport>();
    inner->d = mask & 1;
    inner->m = mask & 2;
    inner->u = mask & 4;
    inner->v = mask & 8;
    auto t = NewObservedTransport(inner);
    SCOPED_TRACE(mask);
    EXPECT_EQ(t->AsObjectDeleter() != nullptr, inner->d);
    EXPECT_EQ(t->AsConditionalObjectMover() != nullptr, inner->m);
    EXPECT_EQ(t->AsUploadPartCopier() != nullptr, inner->u);
    EXPECT_EQ(t->AsObjectVersionDeleter() != nullptr, inner->v);
    if (auto* mover = t->AsConditionalObjectMover()) {
      Spanned s;
      ASSERT_TRUE(mover->CopyObjectConditional(s.ctx, Vol(1), "b", "a", "c", {}, "", "", false).ok());
      ASSERT_TRUE(mover->DeleteObjectConditional(s.ctx, Vol(1), "a", "e").ok());
      auto calls = s.Calls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].InterfaceName, "copy_object");
      EXPECT_EQ(calls[1].InterfaceName, "delete_object");
      EXPECT_EQ(inner->calls.load(), 2);
    }
  }
  StorageWorld w;
  std::shared_ptr<Transport> zorb_transport = std::move(w.transport);
  auto full = NewObservedTransport(zorb_transport);
  EXPECT_TRUE(full->AsObjectDeleter() && full->AsConditionalObjectMover() && full->AsUploadPartCopier() &&
              full->AsObjectVersionDeleter());
}

TEST(ObservedTransportTest, ErrorClasses) {
  struct Case {
    const char* name;
    base::Error err;
    std::string_view cls;
    std::optional<int32_t> status;
  };
  const Case cases[] = {
      {"none", {}, "none", std::nullopt},
      {"head budget", NewHeadTimeoutError(std::chrono::seconds(60)), "timeout", std::nullopt},
      {"deadline wrapped", base::Errorf("get: {}", base::DeadlineExceeded), "timeout", std::nullopt},
      {"network time-out", zorb::NewExchangeError("i/o timeout", true), "timeout", std::nullopt},
      {"401", Status(401), "permission", 401},
      {"403", Status(403), "permission", 403},
      {"404", Status(404), "not_found", 404},
      {"409", Status(409), "conflict", 409},
      {"412", Status(412), "conflict", 412},
      {"500", Status(500), "zorb", 500},
      {"no status", base::NewError("connection reset"), "zorb", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorClass(c.err), c.cls);
    auto inner = std::make_shared<StubTransport>();
    inner->fail = c.err;
    auto t = NewObservedTransport(inner);
    Spanned s;
    auto r = t->HeadObject(s.ctx, Vol(3), "k", {});
    EXPECT_EQ(r.ok(), !c.err);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.err) << "errors pass unchanged";
    }
    auto calls = s.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].InterfaceName, "head_object");
    EXPECT_EQ(calls[0].Method, "HEAD");
    EXPECT_EQ(calls[0].Success, !c.err);
    EXPECT_EQ(calls[0].ErrorType, c.cls);
    EXPECT_EQ(calls[0].StatusCode, c.status);
    EXPECT_EQ(calls[0].ResponseBytes, c.err ? std::nullopt : std::optional<int64_t>(77));
    EXPECT_EQ(calls[0].VolumeID, 3);
    EXPECT_LE(calls[0].StartedAtMs, calls[0].FinishedAtMs);
  }
}

TEST(ObservedTransportTest, GetBytesAreCountedToTheEndOrToTheClose) {
  struct Case {
    const char* name;
    size_t read;  // SIZE_MAX: to the end
    base::Error close_err;
    int64_t want_bytes;
    bool want_success;
  };
  const Case cases[] = {
      {"to the end", SIZE_MAX, {}, 1000, true},
      {"closed after 100", 100, {}, 100, true},
      {"close fails", 100, Status(500), 100, false},
      {"close fails after the end", SIZE_MAX, Status(500), 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<StubTransport>();
    inner->close_err = c.close_err;
    auto t = NewObservedTransport(inner);
    Spanned s;
    auto r = t->GetObject(s.ctx, Vol(0), "k", {});
    ASSERT_TRUE(r.ok());
    // A marker: the get's record must come after it, at the end of its body.
    EXPECT_TRUE(s.span->AddZORBCall({}));
    std::string buf(c.read == SIZE_MAX ? 64 : c.read, '\0');
    size_t got = 0;
    for (;;) {
      base::IOResult io = r->Body->Read(buf.data(), buf.size());
      got += io.n;
      if (io.err || c.read != SIZE_MAX) break;
    }
    EXPECT_EQ(got, c.read == SIZE_MAX ? 1000 : c.read);
    EXPECT_EQ(r->Body->Close(), c.close_err);
    (void)r->Body->Close();  // a second close records nothing more
    auto calls = s.Calls();
    ASSERT_EQ(calls.size(), 2u) << "one placeholder and one get";
    const ZORBCall& g = calls[1];
    EXPECT_EQ(g.InterfaceName, "get_object");
    EXPECT_EQ(g.Method, "GET");
    EXPECT_EQ(g.ResponseBytes, c.want_bytes);
    EXPECT_EQ(g.Success, c.want_success);
    EXPECT_FALSE(g.VolumeID.has_value());
  }
}

TEST(ObservedTransportTest, WithoutASpanCallsPassStraightThrough) {
  auto inner = std::make_shared<StubTransport>();
  auto t = NewObservedTransport(inner);
  auto r = t->GetObject(Bg(), Vol(1), "k", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body.get(), inner->last_body) << "the inner body itself";
  inner->fail = Status(404);
  auto h = t->HeadObject(Bg(), Vol(1), "k", {});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), inner->fail);
}

TEST(ObservedTransportTest, FailedGetIsRecordedAtOnce) {
  auto inner = std::make_shared<StubTransport>();
  inner->fail = Status(404);
  auto t = NewObservedTransport(inner);
  Spanned s;
  ASSERT_FALSE(t->GetObject(s.ctx, Vol(1), "k", {}).ok());
  auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ErrorType, "not_found");
  EXPECT_FALSE(calls[0].ResponseBytes.has_value());
}

TEST(ObservedTransportTest, NamesMethodsAndRequestBytes) {
  auto inner = std::make_shared<StubTransport>();
  inner->d = inner->m = inner->u = inner->v = true;
  inner->fail = Status(503);
  auto t = NewObservedTransport(inner);
  Spanned s;
  base::StringBody body("");
  const Credential c = Vol(5);
  (void)t->PutObject(s.ctx, c, "k", &body, 42, {});
  (void)t->UploadPart(s.ctx, c, "k", "u", 1, &body, 7);
  (void)t->ListObjectsV2(s.ctx, c, "", "", "", 0);
  (void)t->CopyObject(s.ctx, c, "a", "b", {});
  (void)t->SetObjectMeta(s.ctx, c, "k", {}, "", "", "");
  (void)t->CreateMultipartUpload(s.ctx, c, "k", {}, "");
  (void)t->AsUploadPartCopier()->UploadPartCopy(s.ctx, c, "a", "b", "u", 1, "");
  (void)t->CompleteMultipartUpload(s.ctx, c, "k", "u", {});
  (void)t->AbortMultipartUpload(s.ctx, c, "k", "u");
  (void)t->AsObjectDeleter()->DeleteObject(s.ctx, c, "k");
  const std::tuple<const char*, const char*, std::optional<int64_t>> want[] = {
      {"put_object", "PUT", 42},
      {"upload_part", "PUT", 7},
      {"list_objects_v2", "GET", std::nullopt},
      {"copy_object", "PUT", std::nullopt},
      {"set_object_meta", "POST", std::nullopt},
      {"create_multipart_upload", "POST", std::nullopt},
      {"upload_part_copy", "PUT", std::nullopt},
      {"complete_multipart_upload", "POST", std::nullopt},
      {"abort_multipart_upload", "DELETE", std::nullopt},
      {"delete_object", "DELETE", std::nullopt},
  };
  auto calls = s.Calls();
  ASSERT_EQ(calls.size(), std::size(want));
  for (size_t i = 0; i < calls.size(); ++i) {
    auto [name, method, bytes] = want[i];
    EXPECT_EQ(calls[i].InterfaceName, name);
    EXPECT_EQ(calls[i].Method, method) << name;
    EXPECT_EQ(calls[i].RequestBytes, bytes) << name;
    EXPECT_FALSE(calls[i].Success) << name;
    EXPECT_EQ(calls[i].StatusCode, 503) << name;
  }
}

TEST(ObservedTransportTest, TheEventTimeHeadOfAPutIsNotRecorded) {
  StorageWorld w;
  w.hooked->SetAfter([](const zorb::Request& req, zorb::Response& resp) {
    if (req.method != "PUT") return;
    resp.header.Del("Last-Modified");
    resp.header.Del("Date");
  });
  std::shared_ptr<Transport> inner = std::move(w.transport);
  auto t = NewObservedTransport(inner);
  Spanned s;
  base::StringBody body("hello");
  auto r = t->PutObject(s.ctx, w.cred, "k", &body, 5, {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(r->EventTimeMs, 0);
  EXPECT_EQ(w.Received("HEAD"), 1u);
  auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].InterfaceName, "put_object");
  EXPECT_EQ(calls[0].RequestBytes, 5);
  EXPECT_EQ(calls[0].VolumeID, 7);
}

}  // namespace
}  // namespace orveldrive::transport
