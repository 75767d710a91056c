// A request's metric record while the request runs. The request's owner
// makes a span, stores it in the request's context with WithSpan, and
// finishes it; the observed transport adds one ZORBCall per object-storage
// call to the span it finds there. Finish freezes the span and hands a copy
// of the record to the sink.
//
// Thread safety: a span may be used from several tasks at once (parallel
// storage calls of one request).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"

namespace orveldrive::metricreporter {

class Span {
 public:
  // sink may be null (the record is then dropped at Finish); it must
  // outlive the span.
  Span(Record record, Sink* sink);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Appends call with the next sequence number; false once finished.
  bool AddZORBCall(ZORBCall call);
  // Set (replacing an earlier value) when id > 0 and the span is not
  // finished; else false and nothing changes.
  bool SetVolumeID(int64_t id);
  bool SetSourceVolumeID(int64_t id);
  // False when already finished. Otherwise freezes the span, lets update
  // (optional; runs under the span's lock, so it must not call the span)
  // fill the closing fields, orders the calls by sequence and reports a
  // copy to the sink.
  bool Finish(const std::function<void(Record&)>& update = nullptr);

 private:
  std::mutex mu_;
  Record record_;
  Sink* sink_;
  uint64_t next_seq_ = 0;
  bool finished_ = false;
};

std::shared_ptr<Span> NewSpan(Record record, Sink* sink);

// ctx carrying span.
base::Context WithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// The span ctx carries, or null.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);

}  // namespace orveldrive::metricreporter
