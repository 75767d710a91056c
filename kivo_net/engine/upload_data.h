// The upload data provider of a request body: the engine pulls the body
// through four operations that copy its chunks into the engine's buffers,
// report the end or an error, and stop waiting once the request has ended
// or was released.
//
// The engine calls them through the request's executor, one at a time, with
// at most one read outstanding; the read and closing tasks run on the same
// executor runtime, so a BodyContext is used without locks. When a request
// ends while a read waits, the read stays unanswered and the binding closes
// the provider itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo_net/engine/body.h"
#include "kivo_net/engine/oneshot.h"

namespace kivo_net::engine {

// Sent by a terminal callback: the request has ended. Carries a handle that
// keeps the engine request alive until the provider is closed.
struct RequestCanceled {
  UrlRequestHandle request;
};
using CancelHandle = OneshotSender<RequestCanceled>;

struct CancelState {
  std::shared_ptr<std::atomic<bool>> canceled;
  OneshotReceiver<RequestCanceled> receiver;
  UrlRequestHandle request;
};

// The client context of one upload data provider; released by `UploadClose`.
struct BodyContext {
  RuntimeHandle runtime;
  Body body;
  CancelState cancel;
  std::string pending;  // the last chunk, from pending_offset on not yet copied
  size_t pending_offset = 0;
  bool chunked = true;
};

// A new upload context over `body` (empty pending chunk, chunked true) and
// the sending end of its RequestCanceled message.
std::pair<std::unique_ptr<BodyContext>, CancelHandle> NewBodyContext(Body body, RuntimeHandle runtime,
                                                                    std::shared_ptr<std::atomic<bool>> canceled);

// Engine buffer writer: the buffer and how much of it this read has filled.
struct BufferWriter {
  char* data;
  size_t size;
  size_t filled;
};
// Moves the first min(pending size, free space) bytes of the pending chunk
// into the buffer after the filled bytes; returns the count.
size_t CopyToSlice(BodyContext& ctx, BufferWriter& writer);

// The provider operations, in the order given to the engine.
int64_t UploadGetLength(Cronet_UploadDataProviderPtr provider);
void UploadRead(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer);
void UploadRewind(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink);
void UploadClose(Cronet_UploadDataProviderPtr provider);

}  // namespace kivo_net::engine
