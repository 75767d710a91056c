// The C fetch interface: KivoNet_fetch, the request-body notifier and the
// cancellation tokens.
#include "kivo_net/fetch/capi.h"

#include <boost/url/parse.hpp>

#include <random>
#include <variant>

#include "base/url/url.h"
#include "kivo_net/engine/oneshot.h"
#include "kivo_net/fetch/backend.h"
#include "kivo_net/fetch/client.h"
#include "kivo_net/fetch/task.h"
#include "kivo_net/ffi/guard.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/ffi/utf8.h"

namespace eng = kivo_net::engine;
namespace ffi = kivo_net::ffi;

// The answer to one body read: the number of bytes filled, or an error text.
using ReadAnswer = std::variant<uint32_t, std::string>;

// The handle for one body read. It is allocated before the host's read_body runs and belongs to
// the host until read_done takes it back and deletes it. It shares the callbacks, so they outlive
// the fetch while a read is unanswered.
struct ReqBodyNotifier {
  std::shared_ptr<fetch::FetchCallbacks> callbacks;
  eng::OneshotSender<ReadAnswer> slot;
};

namespace fetch {

// ---- cancellation ----

Waker CancelNotifier::NotifyLocked() {
  // A permit is a flag and not a counter: two wake-ups with nobody waiting still leave one.
  if (waiters_.empty()) {
    permit_ = true;
    return nullptr;
  }
  auto st = std::move(waiters_.front());
  waiters_.pop_front();
  // The state has left the list, so the flags must say so. The waiter's destructor decides by them
  // whether to remove an entry or to pass the wake-up on.
  st->registered = false;
  st->notified = true;
  return std::move(st->waker);
}

void CancelNotifier::NotifyOne() {
  Waker w;
  {
    std::lock_guard lock(mu_);
    w = NotifyLocked();
  }
  // Runs after the lock is released, because a waker may lead straight back into Poll, which takes
  // the same lock. It is empty when the wake-up became a permit.
  if (w) w();
}

bool CancelNotifier::has_permit() const {
  std::lock_guard lock(mu_);
  return permit_;
}

bool CancelNotifier::Waiter::Poll(const Waker& waker) {
  std::lock_guard lock(n_->mu_);
  // Once ready, the waiter stays ready, and later polls take no second permit.
  if (consumed_) return true;
  if (st_->notified) return consumed_ = true;
  if (!st_->registered) {
    if (n_->permit_) {
      n_->permit_ = false;
      return consumed_ = true;
    }
    // Registered once, at the first pending poll. Later polls only replace the waker, so the
    // waiter keeps its place in the queue.
    st_->registered = true;
    n_->waiters_.push_back(st_);
  }
  st_->waker = waker;
  return false;
}

CancelNotifier::Waiter::~Waiter() {
  Waker w;
  {
    std::lock_guard lock(n_->mu_);
    if (st_->registered) {
      n_->waiters_.remove(st_);
    } else if (st_->notified && !consumed_) {
      // For example, two fetches wait on one token and a cancel picks the first, which gets its
      // response before it polls again. Its destructor then wakes the second fetch, so the cancel
      // is not lost.
      w = n_->NotifyLocked();
    }
    st_->waker = nullptr;
  }
  if (w) w();
}

// ---- the request record ----

namespace {

// HTTP uses the same token grammar for methods and header names, so the header name check serves
// for both.
bool IsToken(std::string_view s) { return ValidHeaderName(s); }

// A tab is allowed, other control bytes and DEL are refused, and bytes from 0x80 up pass. The loop
// variable is unsigned so that those high bytes do not compare as negative.
bool ControlFree(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

base::Error Text(std::string_view t) { return base::NewError(std::string(t)); }

}  // namespace

// The checks run on views into the host's record, and the texts are copied into the request only
// at the end. The host's strings therefore need to live no longer than this call. The first failed
// check decides the error text.
base::Result<Request> RequestFromHost(const FetchRequest& r, const std::shared_ptr<FetchCallbacks>& callbacks) {
  Request req;
  if (r.method == nullptr) return Text("method is null");
  std::string_view method(r.method);
  if (ffi::Utf8Error(method)) return Text("Invalid method string");
  if (!IsToken(method)) return Text("Invalid HTTP method");
  if (r.url == nullptr) return Text("URL is null");
  std::string_view url(r.url);
  if (ffi::Utf8Error(url)) return Text("Invalid URL string");
  auto parsed = boost::urls::parse_uri_reference(url);
  // The grammar of URI references accepts an empty text, so that case needs its own test.
  if (url.empty() || !parsed || !base::HostUnambiguous(*parsed)) return Text("Invalid URL format");
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  if (r.headers != nullptr && r.headers_len != 0) {
    for (uint32_t i = 0; i < r.headers_len; ++i) {
      const FetchHeader& h = r.headers[i];
      if (h.name == nullptr) return Text("Header name is null");
      if (h.value == nullptr) return Text("Header value is null");
      std::string_view name(h.name), value(h.value);
      if (ffi::Utf8Error(name)) return Text("Invalid header name");
      if (ffi::Utf8Error(value)) return Text("Invalid header value");
      if (!ValidHeaderName(name)) return Text("Invalid header name format");
      if (!ControlFree(value)) return Text("Invalid header value format");
      headers.emplace_back(name, value);
    }
  }
  callbacks->user_data = r.user_data;
  callbacks->read_body = r.read_body;
  callbacks->on_response = r.on_response;
  callbacks->on_data = r.on_data;
  callbacks->on_complete = r.on_complete;
  if (r.body_len != 0) {
    if (r.read_body == nullptr) return Text("request_body is required");
    // The sign of body_len picks the framing: 11 is a body of known length 11, -1 is a body of
    // unknown length, and 0 means no body, in which case read_body may be null.
    bool known = r.body_len > 0;
    req.body = Body::WrapStream(HostBodyReader(callbacks), known, known ? static_cast<uint64_t>(r.body_len) : 0);
  }
  req.method = std::string(method);
  req.url = boost::urls::url(*parsed);
  req.version = 11;
  for (auto& [name, value] : headers) req.headers.Set(name, std::string(value));
  if (r.follow_redirect == 0) req.extensions.Insert(NoFollowRedirect{});
  return req;
}

// ---- the request body ----

namespace {

// Turns the host's callback reads into frames. Each poll either starts a read or looks at the one
// in progress. An error, a zero length or a finished fetch sets done_, after which read_body is
// not called again.
class HostBody : public BodySource {
 public:
  explicit HostBody(std::shared_ptr<FetchCallbacks> cb) : cb_(std::move(cb)), buffer_(kBodyBufferSize, 0) {}

  Frame Poll(const Waker& waker) override {
    if (done_) return Frame::End();
    // A new read starts only when the last one has been answered, so the shared buffer has one
    // writer at a time.
    if (!pending_) {
      auto [tx, rx] = eng::Oneshot<ReadAnswer>();
      auto* notifier = new ReqBodyNotifier{cb_, std::move(tx)};
      {
        std::lock_guard lock(cb_->mu);
        if (cb_->is_called) {
          // The fetch is already over and the host never saw this notifier, so it is freed here.
          delete notifier;
          done_ = true;
          return Frame::End();
        }
        // The receiver is in place before the host is called. A host that answers from inside
        // read_body leaves its answer there, and the poll below finds it in the same pass.
        pending_.emplace(std::move(rx));
        cb_->read_body(cb_->user_data, buffer_.data(), kBodyBufferSize, notifier);
      }
    }
    std::optional<ReadAnswer> got;
    eng::RecvStatus st = pending_->Poll(waker, got);
    if (st == eng::RecvStatus::kPending) return Frame::Pending();
    pending_.reset();
    // The sending side went away without an answer, which must not pass for a normal end of the
    // body.
    if (st == eng::RecvStatus::kClosed) {
      done_ = true;
      return Frame::Error(base::NewError("Failed to receive body data"));
    }
    if (auto* text = std::get_if<std::string>(&*got)) {
      done_ = true;
      return Frame::Error(base::NewError(ffi::Utf8Lossy(*text)));
    }
    uint32_t n = std::get<uint32_t>(*got);
    if (n == 0) {
      done_ = true;
      return Frame::End();
    }
    // The bytes are copied out, since the next read overwrites the buffer.
    return Frame::Data(std::string(reinterpret_cast<const char*>(buffer_.data()), n));
  }

 private:
  std::shared_ptr<FetchCallbacks> cb_;
  std::vector<uint8_t> buffer_;
  std::optional<eng::OneshotReceiver<ReadAnswer>> pending_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<BodySource> HostBodyReader(std::shared_ptr<FetchCallbacks> callbacks) {
  return std::make_unique<HostBody>(std::move(callbacks));
}

// ---- the fetch task ----

namespace {

// Drives one fetch in two phases: first it waits for the response head, or a cancel if a token was
// given, then it passes on body frames. Step returns true when the fetch is over and false when a
// waker will call it again.
class FetchTask {
 public:
  FetchTask(Request request, std::shared_ptr<CancelNotifier> notifier, bool token_given,
            std::shared_ptr<FetchCallbacks> cb)
      : request_(std::move(request)), cb_(std::move(cb)) {
    if (token_given) waiter_.emplace(std::move(notifier));
  }

  bool Step(const Waker& waker) {
    try {
      return streaming_ ? Stream(waker) : Requesting(waker);
    } catch (...) {
      // No exception leaves the task. It becomes an ordinary failure, and the text names the phase
      // in which it happened.
      base::Error err = NewPanicError(std::current_exception());
      future_.reset();
      waiter_.reset();
      Complete(0, HostCode(err), (streaming_ ? "Error reading response body: " : "Request failed: ") + err.text());
      return true;
    }
  }

 private:
  bool Requesting(const Waker& waker) {
    // The request is moved into the service on the first step, so the service is called once per
    // fetch.
    if (!future_) future_ = GlobalHttpClient().GetService()(std::move(request_));
    // When the answer and a cancel are both ready, a random order keeps either from always
    // winning. If the answer is polled first and is ready, the cancel is not looked at.
    bool cancel_first = waiter_ && CoinFlip();
    if (cancel_first && waiter_->Poll(waker)) return Canceled();
    auto r = future_->Poll(waker);
    if (!r) {
      if (waiter_ && !cancel_first && waiter_->Poll(waker)) return Canceled();
      return false;
    }
    future_.reset();
    // Cancellation ends with the request phase. Dropping the waiter also returns a wake-up it had
    // not seen to the notifier.
    waiter_.reset();
    if (!r->ok()) {
      Complete(0, HostCode(r->error()), "Request failed: " + r->error().text());
      return true;
    }
    Response resp = std::move(*r).value();
    auto protocol = resp.extensions.Remove<Protocol>();
    protocol_ = protocol ? std::move(protocol->text) : std::string("http/1.1");
    for (const auto& e : resp.headers.entries()) texts_.emplace_back(e.name, e.value);
    // A second loop is needed: the pointers are taken only when texts_ has stopped growing,
    // because growth would move the strings.
    for (const auto& [n, v] : texts_) headers_.push_back(FetchHeader{n.c_str(), v.c_str()});
    head_.status = resp.status;
    head_.headers = headers_.data();
    head_.headers_len = static_cast<uint32_t>(headers_.size());
    head_.protocol = protocol_.c_str();
    body_.emplace(std::move(resp.body));
    streaming_ = true;
    {
      std::lock_guard lock(cb_->mu);
      if (cb_->is_called) return Release();
      if (cb_->on_response) cb_->on_response(cb_->user_data, &head_);
    }
    // The body has not been polled yet, so no waker is registered with it. Returning false here
    // would leave the fetch asleep.
    return Stream(waker);
  }

  bool Stream(const Waker& waker) {
    for (;;) {
      Frame f = body_->PollFrame(waker);
      switch (f.kind) {
        case Frame::kPending: return false;
        case Frame::kTrailers: continue;
        case Frame::kEnd:
          Complete(0, 0, std::nullopt);
          return true;
        case Frame::kError:
          Complete(0, HostCode(f.error), "Error reading response body: " + f.error.text());
          return true;
        case Frame::kData: {
          std::lock_guard lock(cb_->mu);
          if (cb_->is_called) return Release();
          if (cb_->on_data)
            cb_->on_data(cb_->user_data, reinterpret_cast<const uint8_t*>(f.data.data()),
                         static_cast<uint32_t>(f.data.size()));
          continue;
        }
      }
    }
  }

  bool Canceled() {
    future_.reset();  // releases everything beneath: the engine request is canceled
    waiter_.reset();
    Complete(1, 0, std::string("Request canceled by user"));
    return true;
  }

  bool Release() {
    body_.reset();
    return true;
  }

  void Complete(uint8_t canceled, int32_t code, std::optional<std::string> message) {
    body_.reset();
    // A C string would end at the first NUL, so a message that holds one is sent as an empty text
    // instead of a cut one.
    if (message && message->find('\0') != std::string::npos) message->clear();
    // The message pointer is valid only during on_complete; the host has to copy the text.
    FetchResult result{canceled, code, message ? message->c_str() : nullptr};
    {
      std::lock_guard lock(cb_->mu);
      if (!cb_->is_called) {
        // The fetch has ended before the host hears of it: a body answer
        // given from here on is refused.
        cb_->completed.store(true);
        if (cb_->on_complete) cb_->on_complete(cb_->user_data, &result);
        cb_->is_called = true;
      }
    }
    headers_.clear();
    texts_.clear();
  }

  Request request_;
  std::shared_ptr<FetchCallbacks> cb_;
  std::optional<CancelNotifier::Waiter> waiter_;
  ResponseFuture future_;
  bool streaming_ = false;
  std::optional<Body> body_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<FetchHeader> headers_;
  std::string protocol_;
  FetchResponseHead head_{};
};

char* Fetch(const FetchRequest* r) {
  using ffi::ErrorText;
  if (r == nullptr) return ErrorText("request is null");
  std::shared_ptr<CancelNotifier> notifier;
  bool token_given = r->cancel_token != nullptr;
  // The notifier is shared, so the host may destroy its token while the fetch runs.
  notifier = token_given ? r->cancel_token->notifier : std::make_shared<CancelNotifier>();
  auto cb = std::make_shared<FetchCallbacks>();
  auto req = RequestFromHost(*r, cb);
  if (!req.ok()) return ErrorText(req.error().text());
  auto* rt = ffi::GlobalRuntime().Get();
  if (rt == nullptr) return ErrorText("Global runtime not initialized");
  ffi::Runtime* runtime = rt->get();
  auto task = std::make_shared<FetchTask>(std::move(*req), std::move(notifier), token_given, std::move(cb));
  PollTask::Start([runtime](std::function<void()> f) { runtime->Spawn(std::move(f)); },
                  [task](const Waker& w) { return task->Step(w); });
  return nullptr;
}

char* ReadDone(ReqBodyNotifier* notifier, bool ok, uint32_t length, const char* error) {
  using ffi::ErrorText;
  if (notifier == nullptr) return ErrorText("request body notifier is null");
  // The notifier is used up on every path from here, also when an error text is returned. The host
  // must not answer with it twice.
  std::unique_ptr<ReqBodyNotifier> n(notifier);
  // After on_complete the fetch waits for nothing, also while its reader has
  // not been released yet.
  if (n->callbacks->completed.load()) return ErrorText("Failed to send result");
  bool delivered;
  if (!ok) {
    delivered = n->slot.Send(ReadAnswer(std::string(error ? error : "Unknown error")));
  } else if (length > kBodyBufferSize) {
    // Never read beyond the buffer: the body ends with an error.
    delivered = n->slot.Send(ReadAnswer(std::string("read_done length ") + std::to_string(length) +
                                        " exceeds the read buffer of 8192 bytes"));
  } else {
    delivered = n->slot.Send(ReadAnswer(length));
  }
  // Sending fails when the body reader, and its receiver with it, is already gone.
  return delivered ? nullptr : ErrorText("Failed to send result");
}

}  // namespace
}  // namespace fetch

using kivo_net::ffi::GuardText;
using kivo_net::ffi::GuardVoid;

extern "C" {

char* KivoNet_fetch(const FetchRequest* request) {
  return GuardText("_fetch", [&] { return fetch::Fetch(request); });
}

char* KivoNet_ReqBodyNotifier_read_done(ReqBodyNotifier* notifier, bool ok, uint32_t length, const char* error) {
  return GuardText("_ReqBodyNotifier_read_done", [&] { return fetch::ReadDone(notifier, ok, length, error); });
}

CancellationToken* KivoNet_CancellationToken_create(void) {
  return new CancellationToken{std::make_shared<fetch::CancelNotifier>()};
}

void KivoNet_CancellationToken_cancel(CancellationToken* token) {
  GuardVoid("_CancellationToken_cancel", [&] {
    if (token != nullptr) token->notifier->NotifyOne();
  });
}

void KivoNet_CancellationToken_destroy(CancellationToken* token) {
  GuardVoid("_CancellationToken_destroy", [&] { delete token; });
}

}  // extern "C"
