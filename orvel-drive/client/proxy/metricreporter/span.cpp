/*
 * Guards one record with one mutex. Each mutator checks finished_ under mu_, so a change either
 * lands before Finish takes the lock and is in the reported copy, or returns false.
 */
#include "orvel-drive/client/proxy/metricreporter/span.h"

#include <algorithm>

namespace orveldrive::metricreporter {
namespace {

const base::ContextKey<std::shared_ptr<Span>> kSpanKey;

}  // namespace

Span::Span(Record record, Sink* sink) : record_(std::move(record)), sink_(sink) {}

bool Span::AddZORBCall(ZORBCall call) {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  call.sequence = next_seq_++;
  record_.ZORBCalls.push_back(std::move(call));
  return true;
}

bool Span::SetVolumeID(int64_t id) {
  std::lock_guard lock(mu_);
  if (id <= 0 || finished_) return false;
  record_.VolumeID = id;
  return true;
}

bool Span::SetSourceVolumeID(int64_t id) {
  std::lock_guard lock(mu_);
  if (id <= 0 || finished_) return false;
  record_.SourceVolumeID = id;
  return true;
}

bool Span::Finish(const std::function<void(Record&)>& update) {
  // The copy is taken under the lock and reported after its release, so a slow sink does not block
  // other tasks using the span.
  Record copy;
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    finished_ = true;
    if (update) update(record_);
    // Calls are appended in order already; this undoes any reordering done by update.
    std::stable_sort(record_.ZORBCalls.begin(), record_.ZORBCalls.end(),
                     [](const ZORBCall& a, const ZORBCall& b) { return a.sequence < b.sequence; });
    copy = record_;
  }
  if (sink_) sink_->Report(copy);
  return true;
}

std::shared_ptr<Span> NewSpan(Record record, Sink* sink) { return std::make_shared<Span>(std::move(record), sink); }

base::Context WithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  // An absent key and a stored null span both come out as null.
  const std::shared_ptr<Span>* span = ctx.Value(kSpanKey);
  return span ? *span : nullptr;
}

}  // namespace orveldrive::metricreporter
