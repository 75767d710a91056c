// The binding's one body type, for both directions.
//
// A response body is the consuming end of a body queue of capacity 1 that
// the URL-request callbacks fill with chunks copied out of the engine's read
// buffer; releasing it cancels the engine request. A request body is what
// the engine pulls through an upload data provider (upload_data.h).
//
// Body queue: one chunk or error at a time, many sending ends, one receiving
// end; senders that wait for room are served in the order they began to
// wait; the queue closes when the last sending end is released, after which
// the receiver yields what is still queued and then the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kivo_net/engine/executor.h"
#include "kivo_net/engine/oneshot.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::engine {

// Shared ownership of one engine URL request; the last release destroys it.
using UrlRequestHandle = std::shared_ptr<Cronet_UrlRequest>;
UrlRequestHandle MakeUrlRequestHandle(Cronet_UrlRequestPtr request);

// The guard of a started request: releasing it sets the upload's canceled
// flag (when there is one) and cancels the engine request.
class RequestStarted {
 public:
  RequestStarted(UrlRequestHandle request, std::shared_ptr<std::atomic<bool>> canceled)
      : request_(std::move(request)), canceled_(std::move(canceled)) {}
  RequestStarted(RequestStarted&&) noexcept = default;
  RequestStarted& operator=(RequestStarted&& o) noexcept;
  ~RequestStarted() { Release(); }

 private:
  void Release();
  UrlRequestHandle request_;
  std::shared_ptr<std::atomic<bool>> canceled_;
};

// A chunk or an error.
using BodyItem = std::variant<std::string, base::Error>;

namespace internal {
struct BodyQueue;
}

// One sending end of a body queue; copies share the queue.
class Sender {
 public:
  explicit Sender(std::shared_ptr<internal::BodyQueue> q);
  Sender(const Sender& o);
  Sender(Sender&& o) noexcept;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender();

  enum class TryResult { kQueued, kFull, kClosed };
  // Queues without waiting; on kFull or kClosed `item` is left with the caller.
  TryResult TrySend(BodyItem& item);

  // Waits for room, queues the chunk, then calls `done` on `runtime` (inline
  // when `runtime` is null) with the chunk given back when the queue closed.
  void SendData(std::string chunk, RuntimeHandle runtime, std::function<void(std::optional<std::string>)> done);
  // Waits for room and queues the error, ignoring a closed queue; then `done`.
  void JustSendError(base::Error err, RuntimeHandle runtime, std::function<void()> done);
  // Does not wait: queues the error when there is room, drops it when the
  // queue is closed, otherwise leaves a task on `runtime` that waits.
  void SendError(base::Error err, RuntimeHandle runtime);

  // Blocking forms for the library's own threads (never the executor's).
  // SendDataBlocking gives false when the queue closed or ctx ended.
  bool SendDataBlocking(std::string chunk, const base::Context& ctx);

 private:
  void Enqueue(BodyItem item, RuntimeHandle runtime, std::function<void(std::optional<BodyItem>)> done);
  std::shared_ptr<internal::BodyQueue> q_;
};

class Body {
 public:
  // A body of one optional chunk, taken by the first read.
  static Body Full(std::optional<std::string> chunk);
  // A streamed body with the declared length (nullopt: unknown) and its sender.
  static std::pair<Sender, Body> Channel(std::optional<uint64_t> declared_length);

  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  enum class FrameKind { kData, kError, kEnd, kPending };
  struct Frame {
    FrameKind kind = FrameKind::kEnd;
    std::string data;
    base::Error error;
  };
  // The next frame; when pending, `waker` is called once there may be more.
  Frame PollFrame(const Waker& waker);
  // Blocks for the next frame (never pending); ctx's end gives an error frame.
  Frame NextFrame(const base::Context& ctx);
  // Reads to the end: the bytes, or the first error.
  base::Result<std::string> ReadAll(const base::Context& ctx);

  struct SizeHint {
    uint64_t lower = 0;
    std::optional<uint64_t> upper;
  };
  SizeHint size_hint() const;

  bool is_full() const { return full_kind_; }
  // Full: whether a chunk is still there, and its size.
  const std::optional<std::string>* full_chunk() const { return full_kind_ ? &chunk_ : nullptr; }
  // Channel: the declared length still to come.
  std::optional<uint64_t> declared_length() const { return declared_; }

  // Moves the request guard into a streamed body (a guard already there is
  // released first); a Full body releases it at once.
  void SetGuard(RequestStarted guard);

 private:
  Body() = default;
  void Release();
  bool full_kind_ = false;
  std::optional<std::string> chunk_;
  std::shared_ptr<internal::BodyQueue> queue_;
  std::optional<uint64_t> declared_;
  std::optional<RequestStarted> guard_;
};

}  // namespace kivo_net::engine
