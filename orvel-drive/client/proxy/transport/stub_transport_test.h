// A transport of the contract for the layers' tests: answers every call
// with a set error or an empty success, counts the calls and offers the
// capabilities it is told to.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "orvel-drive/client/proxy/transport/raw_http.h"
#include "orvel-drive/client/proxy/transport/transport.h"

namespace orveldrive::transport {

// IsNotFound and IsPreconditionFailed read the status through StatusCode, so Status(404) and
// Status(412) satisfy them.
inline base::Error Status(int status) { return NewZorbHTTPError(status, "", "status"); }

// A body of n bytes whose Close fails with close_err.
class CountedBody final : public base::Body {
 public:
  // The bytes are all the letter d. An empty close_err makes Close succeed.
  CountedBody(size_t n, base::Error close_err) : data_(n, 'd'), close_err_(std::move(close_err)) {}
  base::IOResult Read(char* p, size_t len) override { return inner_.Read(p, len); }
  // Gives the same answer on each call and does not touch the data, so reads still work after it.
  base::Error Close() override { return close_err_; }

 private:
  std::string data_;
  base::Error close_err_;
  // Must stay below data_: members are initialised in declaration order, and this one is built
  // from the filled string.
  base::StringBody inner_{data_};
};

// Inherits every capability interface, yet offers one only when its flag is set. Tests fill the
// plain fields before the call under test; only the counter is atomic, so changing the others
// while calls run on other threads would be a data race.
class StubTransport final : public Transport,
                            public ObjectDeleter,
                            public ConditionalObjectMover,
                            public UploadPartCopier,
                            public ObjectVersionDeleter {
 public:
  // Each flag opens one As…() query: d the delete, m the conditional copy and delete, u the part
  // copy, v the version delete. They do not guard the operations themselves, which answer even
  // when the flag is off.
  bool d = false, m = false, u = false, v = false;
  // While empty, operations succeed. Once set, each operation returns it, after being counted.
  base::Error fail;
  // Sets both the ContentLength and the real body length of a GetObject, so the two agree.
  size_t body_size = 1000;
  base::Error close_err;
  // Counts operations, failed ones included; the As…() queries are not counted.
  std::atomic<int> calls{0};
  // Not owned: it points into the latest successful GetObject result and dangles once that
  // result's body is destroyed. A failed GetObject leaves the former pointer in place.
  base::Body* last_body = nullptr;
  PutOptions last_put;  // the options of the latest PutObject

  // The shared path of operations whose success needs no content. Counting comes before the
  // failure check, so a call that fails still shows in calls. T{} leaves strings empty and numbers
  // at their defaults.
  template <class T>
  base::Result<T> Answer() {
    calls.fetch_add(1);
    if (fail) return fail;
    return T{};
  }

  // Returns a bare Error and not a Result, so it repeats the steps of Answer; an empty fail means
  // success.
  base::Error AbortMultipartUpload(const base::Context&, const Credential&, const std::string&,
                                   const std::string&) override {
    calls.fetch_add(1);
    return fail;
  }
  base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(const base::Context&, const Credential&,
                                                                      const std::string&, const std::string&,
                                                                      const std::vector<UploadedPart>&) override {
    return Answer<CompleteMultipartUploadResult>();
  }
  base::Result<CopyResult> CopyObject(const base::Context&, const Credential&, const std::string&,
                                      const std::string&, const Meta&) override {
    return Answer<CopyResult>();
  }
  base::Result<CreateMultipartUploadResult> CreateMultipartUpload(const base::Context&, const Credential&,
                                                                  const std::string&, const Meta&,
                                                                  const std::string&) override {
    return Answer<CreateMultipartUploadResult>();
  }
  // Answer would give a null Body, which a caller could not read or close, so the result is built
  // here.
  base::Result<GetResult> GetObject(const base::Context&, const Credential&, const std::string&,
                                    const GetOptions&) override {
    calls.fetch_add(1);
    if (fail) return fail;
    GetResult r;
    r.ContentLength = int64_t(body_size);
    r.Body = std::make_unique<CountedBody>(body_size, close_err);
    // Taken before the return; moving the unique_ptr out with the result does not move the body,
    // so the address stays right.
    last_body = r.Body.get();
    return r;
  }
  base::Result<HeadBucketResult> HeadBucket(const base::Context&, const Credential&) override {
    return Answer<HeadBucketResult>();
  }
  base::Result<HeadResult> HeadObject(const base::Context&, const Credential&, const std::string&,
                                      const HeadOptions&) override {
    calls.fetch_add(1);
    if (fail) return fail;
    HeadResult r;
    // Fixed and unrelated to body_size: with the defaults a HEAD reports 77 and a GET 1000.
    r.ContentLength = 77;
    return r;
  }
  // An empty page with HasMore false, so a loop over pages ends after one call.
  base::Result<ListResult> ListObjectsV2(const base::Context&, const Credential&, const std::string&,
                                         const std::string&, const std::string&, int32_t) override {
    return Answer<ListResult>();
  }
  base::Result<PutResult> PutObject(const base::Context&, const Credential&, const std::string&, base::Body*,
                                    int64_t, const PutOptions& opts) override {
    // Stored before the outcome is decided, so a failing put leaves its options here too. The body
    // is neither read nor closed.
    last_put = opts;
    return Answer<PutResult>();
  }
  base::Result<SetObjectMetaResult> SetObjectMeta(const base::Context&, const Credential&, const std::string&,
                                                  const Meta&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return Answer<SetObjectMetaResult>();
  }
  base::Result<UploadPartResult> UploadPart(const base::Context&, const Credential&, const std::string&,
                                            const std::string&, int, base::Body*, int64_t) override {
    return Answer<UploadPartResult>();
  }
  base::Result<DeleteObjectResult> DeleteObject(const base::Context&, const Credential&,
                                                const std::string&) override {
    return Answer<DeleteObjectResult>();
  }
  // The conditions are ignored: the outcome depends on fail alone, so a test of a failed condition
  // sets fail to Status(412).
  base::Result<CopyResult> CopyObjectConditional(const base::Context&, const Credential&, const std::string&,
                                                 const std::string&, const std::string&, const Meta&,
                                                 const std::string&, const std::string&, bool) override {
    return Answer<CopyResult>();
  }
  base::Result<DeleteObjectResult> DeleteObjectConditional(const base::Context&, const Credential&,
                                                           const std::string&, const std::string&) override {
    return Answer<DeleteObjectResult>();
  }
  base::Result<UploadPartCopyResult> UploadPartCopy(const base::Context&, const Credential&, const std::string&,
                                                    const std::string&, const std::string&, int,
                                                    const std::string&) override {
    return Answer<UploadPartCopyResult>();
  }
  base::Result<DeleteObjectResult> DeleteObjectVersion(const base::Context&, const Credential&, const std::string&,
                                                       const std::string&) override {
    return Answer<DeleteObjectResult>();
  }

  // The pointer is the stub itself, so it is valid for the stub's lifetime and must not be
  // deleted.
  ObjectDeleter* AsObjectDeleter() override { return d ? this : nullptr; }
  ConditionalObjectMover* AsConditionalObjectMover() override { return m ? this : nullptr; }
  UploadPartCopier* AsUploadPartCopier() override { return u ? this : nullptr; }
  ObjectVersionDeleter* AsObjectVersionDeleter() override { return v ? this : nullptr; }
};

}  // namespace orveldrive::transport
