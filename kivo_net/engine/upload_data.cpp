#include "kivo_net/engine/upload_data.h"

#include <cstring>
#include <random>

#include "kivo_net/engine/http.h"

namespace kivo_net::engine {
namespace {

BodyContext* ContextOf(Cronet_UploadDataProviderPtr provider) {
  return static_cast<BodyContext*>(Cronet_UploadDataProvider_GetClientContext(provider));
}

bool CoinFlip() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen() & 1;
}

// Starts a task on the runtime that closes the provider.
void SpawnClose(BodyContext* ctx, Cronet_UploadDataProviderPtr provider) {
  ctx->runtime->Spawn([provider] { UploadClose(provider); });
}

// Answers the end of the body.
void AnswerEnd(Cronet_UploadDataSinkPtr sink, size_t filled, bool chunked) {
  if (filled > 0) {
    Cronet_UploadDataSink_OnReadSucceeded(sink, filled, chunked);
  } else if (chunked) {
    Cronet_UploadDataSink_OnReadSucceeded(sink, 0, true);
  } else {
    Cronet_UploadDataSink_OnReadError(sink, "unexpected eof");
  }
}

// The task that answers one read once the body has data, an error or its
// end, unless the request ends first.
class ReadTask : public std::enable_shared_from_this<ReadTask> {
 public:
  ReadTask(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer,
           size_t filled, bool chunked)
      : provider_(provider),
        sink_(sink),
        buffer_(buffer),
        filled_(filled),
        chunked_(chunked),
        runtime_(ContextOf(provider)->runtime) {}

  void Schedule() {
    if (scheduled_.exchange(true)) return;
    auto self = shared_from_this();
    runtime_->Spawn([self] {
      self->scheduled_ = false;
      self->Poll();
    });
  }

 private:
  enum class Step { kPending, kCanceled, kFrame };

  Step PollCancel(BodyContext* ctx) {
    std::optional<RequestCanceled> msg;
    auto self = shared_from_this();
    RecvStatus st = ctx->cancel.receiver.Poll([self] { self->Schedule(); }, msg);
    if (st == RecvStatus::kClosed) Abort("Panic abort", "", __FILE__, __LINE__);
    if (st == RecvStatus::kPending) return Step::kPending;
    ctx->cancel.request = std::move(msg->request);
    return Step::kCanceled;
  }

  // The next frame with data, an error or the end; empty chunks are skipped.
  Step PollBody(BodyContext* ctx, Body::Frame& frame) {
    auto self = shared_from_this();
    for (;;) {
      frame = ctx->body.PollFrame([self] { self->Schedule(); });
      if (frame.kind == Body::FrameKind::kPending) return Step::kPending;
      if (frame.kind == Body::FrameKind::kData && frame.data.empty()) continue;
      return Step::kFrame;
    }
  }

  void Poll() {
    if (done_) return;
    BodyContext* ctx = ContextOf(provider_);
    Body::Frame frame;
    Step first, second = Step::kPending;
    if (CoinFlip()) {
      first = PollCancel(ctx);
      if (first == Step::kPending) second = PollBody(ctx, frame);
    } else {
      first = PollBody(ctx, frame);
      if (first == Step::kPending) second = PollCancel(ctx);
    }
    Step got = first != Step::kPending ? first : second;
    if (got == Step::kPending) return;
    done_ = true;
    if (got == Step::kCanceled || ctx->cancel.canceled->load()) {
      UploadClose(provider_);  // the read stays unanswered
      return;
    }
    switch (frame.kind) {
      case Body::FrameKind::kData: {
        ctx->pending = std::move(frame.data);
        ctx->pending_offset = 0;
        BufferWriter w{static_cast<char*>(Cronet_Buffer_GetData(buffer_)),
                       static_cast<size_t>(Cronet_Buffer_GetSize(buffer_)), filled_};
        size_t copied = CopyToSlice(*ctx, w);
        Cronet_UploadDataSink_OnReadSucceeded(sink_, filled_ + copied, false);
        break;
      }
      case Body::FrameKind::kError: {
        std::string scratch;
        Cronet_UploadDataSink_OnReadError(sink_, FmtCstr(scratch, frame.error.text()));
        break;
      }
      default:
        AnswerEnd(sink_, filled_, chunked_);
        break;
    }
  }

  Cronet_UploadDataProviderPtr provider_;
  Cronet_UploadDataSinkPtr sink_;
  Cronet_BufferPtr buffer_;
  size_t filled_;
  bool chunked_;
  RuntimeHandle runtime_;  // the context may be gone once the task is done
  bool done_ = false;
  std::atomic<bool> scheduled_{false};
};

}  // namespace

std::pair<std::unique_ptr<BodyContext>, CancelHandle> NewBodyContext(Body body, RuntimeHandle runtime,
                                                                    std::shared_ptr<std::atomic<bool>> canceled) {
  auto [tx, rx] = Oneshot<RequestCanceled>();
  auto ctx = std::unique_ptr<BodyContext>(
      new BodyContext{std::move(runtime), std::move(body), CancelState{std::move(canceled), std::move(rx), nullptr}, std::string(), 0, true});
  return {std::move(ctx), std::move(tx)};
}

size_t CopyToSlice(BodyContext& ctx, BufferWriter& writer) {
  size_t available = ctx.pending.size() - ctx.pending_offset;
  size_t room = writer.size - writer.filled;
  size_t n = std::min(available, room);
  if (n > 0) std::memcpy(writer.data + writer.filled, ctx.pending.data() + ctx.pending_offset, n);
  writer.filled += n;
  ctx.pending_offset += n;
  if (ctx.pending_offset == ctx.pending.size()) {
    ctx.pending.clear();
    ctx.pending_offset = 0;
  }
  return n;
}

int64_t UploadGetLength(Cronet_UploadDataProviderPtr provider) {
  KIVO_ENGINE_ASSERT_NOT_NULL(provider, "!self_.is_null()");
  BodyContext* ctx = ContextOf(provider);
  if (auto* chunk = ctx->body.full_chunk()) {
    ctx->chunked = false;
    return *chunk ? static_cast<int64_t>((*chunk)->size()) : 0;
  }
  auto declared = ctx->body.declared_length();
  if (declared && *declared < (uint64_t{1} << 63)) {
    ctx->chunked = false;
    return static_cast<int64_t>(*declared);
  }
  ctx->chunked = true;
  return -1;
}

void UploadRead(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer) {
  KIVO_ENGINE_ASSERT_NOT_NULL(provider, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(sink, "!upload_data_sink.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(buffer, "!buffer.is_null()");
  if (Cronet_Buffer_GetSize(buffer) == 0) Abort("Assert failed: buffer.remaining() > 0", "", __FILE__, __LINE__);
  BodyContext* ctx = ContextOf(provider);

  // 1. The request has already ended: close, leave the read unanswered.
  std::optional<RequestCanceled> msg;
  RecvStatus st = ctx->cancel.receiver.TryRecv(msg);
  if (st == RecvStatus::kClosed) Abort("Panic abort", "", __FILE__, __LINE__);
  if (st == RecvStatus::kReady) {
    ctx->cancel.request = std::move(msg->request);
    SpawnClose(ctx, provider);
    return;
  }

  // 2. What is left of the last chunk.
  BufferWriter w{static_cast<char*>(Cronet_Buffer_GetData(buffer)), static_cast<size_t>(Cronet_Buffer_GetSize(buffer)),
                 0};
  CopyToSlice(*ctx, w);
  if (!ctx->pending.empty()) {
    Cronet_UploadDataSink_OnReadSucceeded(sink, w.filled, false);
    return;
  }

  // 3. A Full body is answered here, without a task.
  if (ctx->body.is_full()) {
    Body::Frame f = ctx->body.PollFrame(Waker());
    if (f.kind != Body::FrameKind::kData) {
      if (w.filled > 0 || ctx->chunked) {
        Cronet_UploadDataSink_OnReadSucceeded(sink, w.filled, ctx->chunked);
      } else {
        Cronet_UploadDataSink_OnReadError(sink, "unexpected eof");
      }
      return;
    }
    if (!f.data.empty()) {
      ctx->pending = std::move(f.data);
      ctx->pending_offset = 0;
      CopyToSlice(*ctx, w);
      Cronet_UploadDataSink_OnReadSucceeded(sink, w.filled, false);
      return;
    }
    // An empty chunk: dropped; the task below answers with the end.
  }

  // 4. Wait for the body in a task.
  auto task = std::make_shared<ReadTask>(provider, sink, buffer, w.filled, ctx->chunked);
  task->Schedule();
}

void UploadRewind(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink) {
  KIVO_ENGINE_ASSERT_NOT_NULL(sink, "!upload_data_sink.is_null()");
  Cronet_UploadDataSink_OnRewindError(sink, "does not support rewind");
}

void UploadClose(Cronet_UploadDataProviderPtr provider) {
  KIVO_ENGINE_ASSERT_NOT_NULL(provider, "!self_.is_null()");
  delete ContextOf(provider);
  Cronet_UploadDataProvider_Destroy(provider);
}

}  // namespace kivo_net::engine
