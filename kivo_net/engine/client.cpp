#include "kivo_net/engine/client.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kivo_net/engine/upload_data.h"
#include "kivo_net/engine/urlrequest.h"

namespace kivo_net::engine {
namespace {

constexpr uint64_t kMaxReadSize = 16384;

using ResponseSender = OneshotSender<base::Result<Response>>;
using ReadBuffer = std::shared_ptr<Cronet_Buffer>;

// The client context of one URL-request callback object, from SendRaw to the
// request's terminal callback. Used on the executor thread only.
struct RequestContext {
  ResponseSender response;
  std::optional<CancelHandle> cancel;
  RuntimeHandle runtime;
  std::optional<LogReceipt> receipt;
  UrlRequestHandle request;
  std::optional<Sender> body_sender;
  bool follow_redirects = false;
  // The response read buffer. After the terminal callback the engine no
  // longer touches it, so it is released then (or by the last read task).
  ReadBuffer read_buffer;
};

RequestContext* ContextOf(Cronet_UrlRequestCallbackPtr callback) {
  auto* ctx = static_cast<RequestContext*>(Cronet_UrlRequestCallback_GetClientContext(callback));
  if (!ctx) Abort("Panic abort", "unwrap failed", __FILE__, __LINE__);
  return ctx;
}

void EndContext(Cronet_UrlRequestCallbackPtr callback, RequestContext* ctx) {
  delete ctx;
  Cronet_UrlRequestCallback_Destroy(callback);
}

void SendRequestCanceled(RequestContext* ctx) {
  if (ctx->cancel) {
    ctx->cancel->Send(RequestCanceled{ctx->request});
    ctx->cancel.reset();
  }
}

// Issues the next read; a failure goes into the body.
void IssueRead(Cronet_UrlRequestPtr request, const ReadBuffer& buffer, Sender& sender, const RuntimeHandle& runtime) {
  Cronet_RESULT rc = Cronet_UrlRequest_Read(request, buffer.get());
  if (rc < 0) sender.SendError(CodeError(rc), runtime);
}

}  // namespace

namespace urlrequest {

void OnRedirectReceived(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                        Cronet_UrlResponseInfoPtr info, Cronet_String) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(request, "!request.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(info, "!info.is_null()");
  RequestContext* ctx = ContextOf(callback);
  if (ctx->follow_redirects) {
    Cronet_UrlRequest_FollowRedirect(request);
    return;
  }
  ResponseHead head = ResponseHeadFromInfo(info);
  if (!ctx->response.valid()) Abort("Panic abort", "", __FILE__, __LINE__);
  ResponseSender slot = std::move(ctx->response);
  // The request stays paused until the future's guard cancels it.
  slot.Send(Response{std::move(head), Body::Full(std::nullopt)});
}

void OnResponseStarted(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                       Cronet_UrlResponseInfoPtr info) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(request, "!request.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(info, "!info.is_null()");
  RequestContext* ctx = ContextOf(callback);
  ResponseHead head = ResponseHeadFromInfo(info);
  std::optional<uint64_t> declared = DeclaredContentLength(head);
  uint64_t read_size = declared ? std::min(*declared, kMaxReadSize) : kMaxReadSize;
  // An engine read needs room for at least one byte, also for an empty body.
  read_size = std::max<uint64_t>(read_size, 1);
  auto [sender, body] = Body::Channel(declared);
  if (!ctx->response.valid()) Abort("Panic abort", "", __FILE__, __LINE__);
  ResponseSender slot = std::move(ctx->response);
  if (!ctx->body_sender) ctx->body_sender.emplace(sender);
  if (!slot.Send(Response{std::move(head), std::move(body)})) return;  // the caller is gone
  Cronet_BufferPtr raw = Cronet_Buffer_Create();
  Cronet_Buffer_InitWithAlloc(raw, read_size);
  ctx->read_buffer = ReadBuffer(raw, [](Cronet_BufferPtr b) { Cronet_Buffer_Destroy(b); });
  IssueRead(request, ctx->read_buffer, *ctx->body_sender, ctx->runtime);
}

void OnReadCompleted(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                     Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer, uint64_t bytes_read) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(request, "!request.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(buffer, "!buffer.is_null()");
  RequestContext* ctx = ContextOf(callback);
  if (!ctx->body_sender) Abort("Panic abort", "", __FILE__, __LINE__);
  Sender second(*ctx->body_sender);
  BodyItem item(std::string(static_cast<const char*>(Cronet_Buffer_GetData(buffer)), bytes_read));
  ReadBuffer read_buffer = ctx->read_buffer;
  switch (second.TrySend(item)) {
    case Sender::TryResult::kQueued:
      IssueRead(request, read_buffer, second, ctx->runtime);
      return;
    case Sender::TryResult::kClosed:
      // The body was released, which already canceled the request.
      Cronet_UrlRequest_Read(request, read_buffer.get());
      return;
    case Sender::TryResult::kFull:
      break;
  }
  // Full: a task waits for room. Until it issues the next read the engine
  // has none outstanding, so a slow consumer pauses the download.
  auto holder = std::make_shared<Sender>(std::move(second));
  UrlRequestHandle handle = ctx->request;
  RuntimeHandle runtime = ctx->runtime;
  holder->SendData(std::get<std::string>(std::move(item)), runtime,
                   [holder, handle, read_buffer, runtime](std::optional<std::string> back) {
                     if (back) Cronet_UrlRequest_Cancel(handle.get());
                     Cronet_RESULT rc = Cronet_UrlRequest_Read(handle.get(), read_buffer.get());
                     if (rc < 0) holder->JustSendError(CodeError(rc), runtime, [holder] {});
                   });
}

void OnSucceeded(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr info) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  RequestContext* ctx = ContextOf(callback);
  if (ctx->receipt) KIVO_ENGINE_ASSERT_NOT_NULL(info, "!_info.is_null()");
  SendRequestCanceled(ctx);
  if (ctx->receipt) {
    auto status = static_cast<uint16_t>(Cronet_UrlResponseInfo_http_status_code_get(info));
    ctx->receipt->Send(ReceiptValue{status, RequestLog(ctx->request)});
  }
  ctx->response.Release();
  ctx->body_sender.reset();
  EndContext(callback, ctx);
}

void OnFailed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
              Cronet_ErrorPtr error) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(error, "!error.is_null()");
  RequestContext* ctx = ContextOf(callback);
  uint32_t code = Cronet_Error_error_code_get(error);
  int32_t internal = Cronet_Error_internal_error_code_get(error);
  std::optional<std::string> msg;
  if (code == 0) {
    const char* m = Cronet_Error_message_get(error);
    msg = m ? std::string(m) : std::string();
  }
  base::Error err = FailedError(code, internal, msg);
  if (ctx->response.valid()) {
    ResponseSender slot = std::move(ctx->response);
    slot.Send(base::Result<Response>(err));
  } else if (ctx->body_sender) {
    ctx->body_sender->SendError(err, ctx->runtime);
    ctx->body_sender.reset();
  }
  SendRequestCanceled(ctx);
  if (ctx->receipt) ctx->receipt->Send(ReceiptValue{FailedError(code, internal, msg), RequestLog(ctx->request)});
  EndContext(callback, ctx);
}

void OnCanceled(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  KIVO_ENGINE_ASSERT_NOT_NULL(callback, "!self_.is_null()");
  RequestContext* ctx = ContextOf(callback);
  SendRequestCanceled(ctx);
  if (ctx->receipt) ctx->receipt->Send(ReceiptValue{MsgError("request canceled"), RequestLog(ctx->request)});
  ctx->response.Release();
  ctx->body_sender.reset();
  EndContext(callback, ctx);
}

}  // namespace urlrequest

namespace {

bool CarriesUpload(const Body& body) {
  if (const auto* chunk = body.full_chunk()) return *chunk && !(*chunk)->empty();
  return body.declared_length() != std::optional<uint64_t>(0);
}

// ---- the global cell ----

std::mutex g_mu;
// Set once and never released: the engine and its executor live until the
// process ends.
Client* g_client = nullptr;

// ---- inner-request listeners ----

std::mutex g_handler_mu;
struct InnerHandler {
  InnerRequestInfoFn on_request;
  InnerEventLogFn on_event_log;
};
std::unique_ptr<InnerHandler> g_handler;

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

void OnInnerRequestInfo(Cronet_LogMonitorListenerPtr listener, Cronet_InnerRequestFinishedInfoPtr info) {
  if (!listener || !info) return;
  InnerRequestInfoFn fn;
  {
    std::lock_guard lock(g_handler_mu);
    if (!g_handler) return;
    fn = g_handler->on_request;
  }
  if (fn) {
    fn(Text(Cronet_InnerRequestFinishedInfo_url_get(info)), Cronet_InnerRequestFinishedInfo_succ_get(info),
       Cronet_InnerRequestFinishedInfo_duration_get(info), Text(Cronet_InnerRequestFinishedInfo_request_log_get(info)));
  }
}

void OnEventLogFinished(Cronet_LogMonitorListenerPtr listener, Cronet_EventLogPtr log) {
  if (!listener || !log) return;
  InnerEventLogFn fn;
  {
    std::lock_guard lock(g_handler_mu);
    if (!g_handler) return;
    fn = g_handler->on_event_log;
  }
  if (fn) fn(Text(Cronet_EventLog_log_type_get(log)), Text(Cronet_EventLog_log_content_get(log)));
}

}  // namespace

// ---- RequestLog and receipts ----

std::optional<std::string_view> RequestLog::Get() const {
  const char* log = request_ ? Cronet_UrlRequest_GetRequestLog(request_.get()) : nullptr;
  if (!log) return std::nullopt;
  return std::string_view(log, std::strlen(log) + 1);  // the NUL included
}

std::pair<LogReceipt, LogReceiptReceiver> PairLogReceipt() { return Oneshot<ReceiptValue>(); }

// ---- SendFuture ----

SendFuture::SendFuture(SendFuture&& o) noexcept
    : state_(o.state_),
      request_(std::move(o.request_)),
      receiver_(std::move(o.receiver_)),
      canceled_(std::move(o.canceled_)),
      started_(std::move(o.started_)),
      callback_(o.callback_),
      provider_(o.provider_) {
  o.state_ = State::kFinished;
  o.started_.reset();
  o.callback_ = nullptr;
  o.provider_ = nullptr;
}

SendFuture::~SendFuture() {
  if (state_ == State::kNotStarted) ReleaseUnstarted();
}

// The engine never calls a terminal callback of a request that did not
// start, so what SendRaw handed it is released here.
void SendFuture::ReleaseUnstarted() {
  if (callback_) {
    delete static_cast<RequestContext*>(Cronet_UrlRequestCallback_GetClientContext(callback_));
    Cronet_UrlRequestCallback_Destroy(callback_);
    callback_ = nullptr;
  }
  if (provider_) {
    UploadClose(provider_);
    provider_ = nullptr;
  }
  receiver_.Release();
  request_.reset();
  canceled_.reset();
}

std::optional<base::Result<Response>> SendFuture::Poll(const Waker& waker) {
  if (state_ == State::kFinished) throw std::logic_error("send future polled after it yielded");
  if (state_ == State::kNotStarted) {
    Cronet_RESULT rc = Cronet_UrlRequest_Start(request_.get());
    if (rc != 0) {
      ReleaseUnstarted();
      state_ = State::kFinished;
      return base::Result<Response>(CodeError(rc));
    }
    state_ = State::kStarted;
    callback_ = nullptr;
    provider_ = nullptr;
    started_.emplace(request_, canceled_);
    request_.reset();
  }
  std::optional<base::Result<Response>> got;
  RecvStatus st = receiver_.Poll(waker, got);
  if (st == RecvStatus::kPending) return std::nullopt;
  state_ = State::kFinished;
  if (st == RecvStatus::kClosed) {
    started_.reset();
    return base::Result<Response>(AnyError(base::NewError("channel closed")));
  }
  if (!got->ok()) {
    started_.reset();
    return std::move(*got);
  }
  Response& resp = got->value();
  if (!resp.body.is_full()) {
    resp.body.SetGuard(std::move(*started_));
  }
  started_.reset();  // a Full body (an unfollowed redirect): cancels the request
  return std::move(*got);
}

base::Result<Response> SendFuture::Wait(const base::Context& ctx) {
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;
  };
  auto w = std::make_shared<Wake>();
  Waker waker = [w] {
    std::lock_guard l(w->mu);
    w->woken = true;
    w->cv.notify_all();
  };
  for (;;) {
    auto r = Poll(waker);
    if (r) return std::move(*r);
    std::unique_lock l(w->mu);
    if (!w->cv.wait(l, ctx.stop_token(), [&] { return w->woken; })) return ctx.Err();
    w->woken = false;
  }
}

// ---- Client ----

base::Result<SendFuture> Client::SendRaw(const char* url, RequestParams params, bool follow_redirects, Body body,
                                         std::optional<LogReceipt> receipt) {
  RuntimeHandle runtime = ExecutorRuntime(executor_);
  std::shared_ptr<std::atomic<bool>> canceled;
  std::optional<CancelHandle> cancel;
  Cronet_UploadDataProviderPtr provider = nullptr;
  if (CarriesUpload(body)) {
    canceled = std::make_shared<std::atomic<bool>>(false);
    auto [upload, handle] = NewBodyContext(std::move(body), runtime, canceled);
    cancel.emplace(std::move(handle));
    provider = Cronet_UploadDataProvider_CreateWith(&UploadGetLength, &UploadRead, &UploadRewind, &UploadClose);
    Cronet_UploadDataProvider_SetClientContext(provider, upload.release());
    Cronet_UrlRequestParams_upload_data_provider_set(params.get(), provider);
  } else {
    Body released = std::move(body);
  }
  auto [response_tx, response_rx] = Oneshot<base::Result<Response>>();
  UrlRequestHandle request = MakeUrlRequestHandle(Cronet_UrlRequest_Create());
  auto* ctx = new RequestContext{std::move(response_tx), std::move(cancel), runtime, std::move(receipt), request,
                                 std::nullopt, follow_redirects, nullptr};
  Cronet_UrlRequestCallbackPtr callback = Cronet_UrlRequestCallback_CreateWith(
      &urlrequest::OnRedirectReceived, &urlrequest::OnResponseStarted, &urlrequest::OnReadCompleted,
      &urlrequest::OnSucceeded, &urlrequest::OnFailed, &urlrequest::OnCanceled);
  Cronet_UrlRequestCallback_SetClientContext(callback, ctx);
  Cronet_UrlRequestParamsPtr raw_params = params.release();
  Cronet_RESULT rc = Cronet_UrlRequest_InitWithParams(request.get(), engine_, url, raw_params, callback, executor_);
  Cronet_UrlRequestParams_Destroy(raw_params);

  SendFuture future;
  future.request_ = std::move(request);
  future.receiver_ = std::move(response_rx);
  future.canceled_ = std::move(canceled);
  future.callback_ = callback;
  future.provider_ = provider;
  if (rc != 0) return CodeError(rc);  // `future` releases what it holds
  return future;
}

void Client::SetProxy(const char* config) { Cronet_Engine_SetProxyConfig(engine_, config); }

void Client::TriggerGetDomain(Cronet_TarvexParamsPtr params) { Cronet_Engine_TriggerGetDomain(engine_, params); }

const char* Client::AddEventListener(const char* name, Cronet_EventListenerFunc func) {
  return Cronet_Engine_AddEventListener(engine_, name, func, executor_);
}

base::Error Client::InitInnerRequestInfoListener(InnerRequestInfoFn on_request, InnerEventLogFn on_event_log) {
  {
    std::lock_guard lock(g_handler_mu);
    if (g_handler) return MsgError("already inited");
    g_handler = std::make_unique<InnerHandler>(InnerHandler{std::move(on_request), std::move(on_event_log)});
  }
  // Never destroyed: records flow until the process ends.
  Cronet_LogMonitorListenerPtr listener = Cronet_LogMonitorListener_CreateWith(&OnEventLogFinished, &OnInnerRequestInfo);
  Cronet_Engine_AddLogMonitorListener(engine_, listener, executor_);
  return {};
}

// ---- GlobalClient ----

base::Result<bool> GlobalClient::Init(Cronet_EngineParamsPtr params, const ThreadBuilder& builder) {
  std::lock_guard lock(g_mu);
  if (g_client) return false;
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_Engine_SetInitModeWithInject(engine, 0);
  Cronet_RESULT rc = Cronet_Engine_StartWithParams(engine, params);
  if (rc != 0) {
    Cronet_Engine_Shutdown(engine);
    Cronet_Engine_Destroy(engine);
    return CodeError(rc);
  }
  auto executor = NewExecutor(builder);
  if (!executor.ok()) {
    Cronet_Engine_Shutdown(engine);
    Cronet_Engine_Destroy(engine);
    return executor.error();
  }
  g_client = new Client(engine, *executor);
  return true;
}

bool GlobalClient::IsInitialized() {
  std::lock_guard lock(g_mu);
  return g_client != nullptr;
}

Client* GlobalClient::TryGet() {
  std::lock_guard lock(g_mu);
  return g_client;
}

Client& GlobalClient::Get() {
  Client* c = TryGet();
  if (!c) throw std::logic_error("Global client is not initialized");
  return *c;
}

}  // namespace kivo_net::engine
