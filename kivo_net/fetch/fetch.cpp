#include "kivo_net/fetch/fetch.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <limits>
#include <random>

#include "kivo_net/engine/error.h"
#include "kivo_net/ffi/config.h"

namespace fetch {

// ---- headers ----

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool VisibleAscii(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

void HeaderMap::Append(std::string_view name, std::string value, bool sensitive) {
  entries_.push_back(HeaderEntry{LowerAscii(name), std::move(value), sensitive});
}

bool HeaderMap::Set(std::string_view name, std::string value, bool sensitive) {
  bool had = !Remove(name).empty();
  Append(name, std::move(value), sensitive);
  return had;
}

std::vector<std::string> HeaderMap::Remove(std::string_view name) {
  std::vector<std::string> out;
  std::erase_if(entries_, [&](HeaderEntry& e) {
    if (!SameName(e.name, name)) return false;
    out.push_back(std::move(e.value));
    return true;
  });
  return out;
}

const HeaderEntry* HeaderMap::First(std::string_view name) const {
  for (const auto& e : entries_)
    if (SameName(e.name, name)) return &e;
  return nullptr;
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (SameName(e.name, name)) out.push_back(e.value);
  return out;
}

void HeaderMap::MarkSensitive(std::string_view name) {
  for (auto& e : entries_)
    if (SameName(e.name, name)) e.sensitive = true;
}

void Extensions::Extend(const Extensions& other) {
  for (const auto& [k, v] : other.map_) map_[k] = v;
}

// ---- bodies ----

Body Body::FromEngine(kivo_net::engine::Body body) {
  Body b;
  b.kind_ = EngineBody{std::make_unique<kivo_net::engine::Body>(std::move(body))};
  return b;
}

Body Body::WrapStream(std::unique_ptr<BodySource> stream, bool known, uint64_t length) {
  Body b;
  b.kind_ = StreamBody{std::move(stream), known, length};
  return b;
}

Body Body::Wrap(std::unique_ptr<BodySource> source) {
  Body b;
  b.kind_ = WrappedBody{std::move(source)};
  return b;
}

Frame Body::PollFrame(const Waker& waker) {
  try {
    return PollInner(waker);
  } catch (...) {
    base::Error err = NewPanicError(std::current_exception());
    kind_ = FullBody{};
    return Frame::Error(std::move(err));
  }
}

Frame Body::PollInner(const Waker& waker) {
  if (auto* f = std::get_if<FullBody>(&kind_)) {
    if (!f->chunk) return Frame::End();
    Frame out = Frame::Data(std::move(*f->chunk));
    f->chunk.reset();
    return out;
  }
  if (auto* s = std::get_if<StreamBody>(&kind_)) {
    Frame fr = s->stream->Poll(waker);
    if (fr.kind == Frame::kData && s->known) s->remaining -= std::min<uint64_t>(s->remaining, fr.data.size());
    return fr;
  }
  if (auto* e = std::get_if<EngineBody>(&kind_)) {
    auto fr = e->body->PollFrame(waker);
    using K = kivo_net::engine::Body::FrameKind;
    switch (fr.kind) {
      case K::kData: return Frame::Data(std::move(fr.data));
      case K::kError: return Frame::Error(std::move(fr.error));
      case K::kEnd: return Frame::End();
      case K::kPending: return Frame::Pending();
    }
  }
  return std::get<WrappedBody>(kind_).source->Poll(waker);
}

SizeHint Body::size_hint() const {
  if (auto* f = std::get_if<FullBody>(&kind_)) {
    uint64_t n = f->chunk ? f->chunk->size() : 0;
    return {n, n};
  }
  if (auto* s = std::get_if<StreamBody>(&kind_)) {
    if (s->known) return {s->remaining, s->remaining};
    return {};
  }
  if (auto* e = std::get_if<EngineBody>(&kind_)) {
    auto h = e->body->size_hint();
    return {h.lower, h.upper};
  }
  return std::get<WrappedBody>(kind_).source->Hint();
}

std::optional<Body> Body::CopyFull() const {
  auto* f = std::get_if<FullBody>(&kind_);
  if (!f) return std::nullopt;
  return Body(f->chunk);
}

std::optional<uint64_t> Body::remaining() const {
  auto* s = std::get_if<StreamBody>(&kind_);
  if (!s || !s->known) return std::nullopt;
  return s->remaining;
}

namespace {
class ChunkStreamSource : public BodySource {
 public:
  explicit ChunkStreamSource(Body body) : body_(std::move(body)) {}
  Frame Poll(const Waker& waker) override {
    if (done_) return Frame::End();
    for (;;) {
      Frame fr = body_.PollFrame(waker);
      switch (fr.kind) {
        case Frame::kTrailers: continue;
        case Frame::kError:
        case Frame::kEnd: done_ = true; return fr;
        default: return fr;
      }
    }
  }
  SizeHint Hint() const override { return body_.size_hint(); }

 private:
  Body body_;
  bool done_ = false;
};
}  // namespace

std::unique_ptr<BodySource> ChunkStream(Body body) { return std::make_unique<ChunkStreamSource>(std::move(body)); }

Request CloneRequest(const Request& r) {
  Request out;
  out.method = r.method;
  out.url = r.url;
  out.version = r.version;
  out.headers = r.headers;
  out.extensions = r.extensions;
  return out;
}

// ---- futures ----

namespace {
class ReadyFuture : public Future<ResponseResult> {
 public:
  explicit ReadyFuture(ResponseResult r) : r_(std::move(r)) {}
  std::optional<ResponseResult> Poll(const Waker&) override {
    if (!r_) return ResponseResult(base::NewError("fetch: future polled after completion"));
    std::optional<ResponseResult> out(std::move(*r_));
    r_.reset();
    return out;
  }

 private:
  std::optional<ResponseResult> r_;
};
}  // namespace

ResponseFuture Ready(ResponseResult result) { return std::make_unique<ReadyFuture>(std::move(result)); }

base::Time SaturatingDeadline(base::Time now, base::Duration d) {
  if (d <= base::Duration::zero()) return now;
  if (d > base::Time::max() - now) return base::Time::max();
  return now + d;
}

base::Time SaturatingDeadlineSecs(base::Time now, uint64_t secs) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  if (secs > kMaxSecs) return base::Time::max();
  return SaturatingDeadline(now, std::chrono::seconds(static_cast<int64_t>(secs)));
}

Sleep& Sleep::operator=(Sleep&& o) noexcept {
  if (this != &o) {
    Disarm();
    clock_ = o.clock_;
    deadline_ = o.deadline_;
    timer_ = std::move(o.timer_);
  }
  return *this;
}

Sleep::~Sleep() { Disarm(); }

void Sleep::Disarm() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

void Sleep::Reset(base::Time deadline) {
  Disarm();
  deadline_ = deadline;
}

bool Sleep::Poll(const Waker& waker) {
  base::Time now = clock_->Now();
  if (now >= deadline_) {
    Disarm();
    return true;
  }
  Disarm();
  if (deadline_ != base::Time::max()) timer_ = clock_->AfterFunc(deadline_ - now, waker);
  return false;
}

// ---- errors ----

base::Error Elapsed() { return base::MakeError<ElapsedError>(); }
base::Error RateLimited() { return base::MakeError<RateLimitError>(); }
base::Error NetworkLimited(base::Error inner) { return base::MakeError<NetworkLimitedError>(std::move(inner)); }
base::Error TooManyRedirect() { return base::MakeError<TooManyRedirectError>(); }

base::Error NewPanicError(std::exception_ptr payload) {
  std::string msg;
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (const std::string& s) {
    msg = s;
  } catch (const char* s) {
    msg = s ? s : "";
  } catch (...) {
  }
  return base::MakeError<PanicError>(std::move(msg));
}

ErrorClass Classify(const base::Error& err) {
  namespace eng = kivo_net::engine;
  if (base::Is(err, kivo_net::ffi::kNotReady)) return ErrorClass::kNotReady;
  if (auto* e = base::As<eng::EngineError>(err)) {
    switch (e->kind()) {
      case eng::ErrorKind::kFailed: return ErrorClass::kFailed;
      case eng::ErrorKind::kCode: return ErrorClass::kCode;
      default: return ErrorClass::kMsgOrAny;
    }
  }
  if (base::As<ElapsedError>(err)) return ErrorClass::kElapsed;
  if (base::As<NetworkLimitedError>(err)) return ErrorClass::kNetworkLimited;
  if (base::As<TooManyRedirectError>(err)) return ErrorClass::kTooManyRedirect;
  if (base::As<RateLimitError>(err)) return ErrorClass::kRateLimit;
  if (base::As<PanicError>(err) || base::As<eng::PanicError>(err)) return ErrorClass::kPanic;
  return ErrorClass::kOther;
}

int32_t HostCode(const base::Error& err) {
  switch (Classify(err)) {
    case ErrorClass::kNotReady: return 1000;
    case ErrorClass::kFailed: {
      int32_t ic = base::As<kivo_net::engine::EngineError>(err)->internal_code;
      return ic < 0 ? ic : 1;
    }
    case ErrorClass::kCode: return 1001;
    case ErrorClass::kMsgOrAny: return 1002;
    case ErrorClass::kElapsed: return 1003;
    case ErrorClass::kNetworkLimited: return 1004;
    case ErrorClass::kRateLimit: return 1005;
    case ErrorClass::kTooManyRedirect: return 1006;
    case ErrorClass::kIo: return 2000;
    case ErrorClass::kUtf8: return 2001;
    case ErrorClass::kPanic: return 3001;
    case ErrorClass::kOther: return 3000;
  }
  return 3000;
}

std::string DebugString(const base::Error& err) {
  if (!err) return "None";
  const base::ErrorNode* n = err.node();
  if (dynamic_cast<const ElapsedError*>(n)) return "Elapsed";
  if (dynamic_cast<const RateLimitError*>(n)) return "RateLimitError";
  if (dynamic_cast<const TooManyRedirectError*>(n)) return "TooManyRedirect";
  if (dynamic_cast<const PanicError*>(n)) return fmt::format("PanicError({:?})", err.text());
  if (auto* nl = dynamic_cast<const NetworkLimitedError*>(n))
    return fmt::format("NetworkLimited({})", DebugString(nl->causes().front()));
  if (kivo_net::engine::AsEngineError(err)) return kivo_net::engine::DebugString(err);
  return fmt::format("{:?}", err.text());
}

// ---- request ids ----

std::string GenerateRequestId() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed[4] = {};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed[0] = std::random_device{}();
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id(10, ' ');
  for (char& c : id) c = kAlphabet[pick(rng)];
  return id;
}

}  // namespace fetch
