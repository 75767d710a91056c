// The fetch stack's model: requests and responses with ordered, markable
// headers and typed extensions; one body type; poll futures; services as
// functions from a request to a response future; the stack's errors.
//
// A future or body is polled by one task at a time with a waker; pending
// means the waker will be called once there may be progress. Releasing a
// future or a body releases everything beneath it (an engine request below
// is cancelled by its guard).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "kivo_net/engine/body.h"
#include "kivo_net/engine/oneshot.h"

namespace fetch {

using Waker = kivo_net::engine::Waker;

// ---- headers ----

struct HeaderEntry {
  std::string name;  // lower case
  std::string value;
  bool sensitive = false;
};

// Header map in arrival order, several values per name, names compared
// case-insensitively.
class HeaderMap {
 public:
  void Append(std::string_view name, std::string value, bool sensitive = false);
  // Replaces every value of name; true when there was one.
  bool Set(std::string_view name, std::string value, bool sensitive = false);
  // Removes every value of name and gives them back in order.
  std::vector<std::string> Remove(std::string_view name);
  const HeaderEntry* First(std::string_view name) const;
  bool Contains(std::string_view name) const { return First(name) != nullptr; }
  std::vector<std::string> Values(std::string_view name) const;
  void MarkSensitive(std::string_view name);
  const std::vector<HeaderEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<HeaderEntry> entries_;
};

std::string LowerAscii(std::string_view s);
// A token of the HTTP field-name grammar.
bool ValidHeaderName(std::string_view name);
// Every byte a tab or 0x20..0xFF but 0x7F.
bool ValidHeaderValue(std::string_view value);
// Every byte visible ASCII (0x21..0x7E) or a blank or tab.
bool VisibleAscii(std::string_view value);

// ---- extensions ----

// One value per type; every value is copyable.
class Extensions {
 public:
  template <class T>
  void Insert(T value) {
    map_[typeid(T)] = std::move(value);
  }
  template <class T>
  const T* Get() const {
    auto it = map_.find(typeid(T));
    return it == map_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  std::optional<T> Remove() {
    auto it = map_.find(typeid(T));
    if (it == map_.end()) return std::nullopt;
    std::optional<T> v(std::any_cast<T>(std::move(it->second)));
    map_.erase(it);
    return v;
  }
  template <class T>
  bool Has() const {
    return map_.count(typeid(T)) != 0;
  }
  // Adds every value of other, other's values winning.
  void Extend(const Extensions& other);
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::type_index, std::any> map_;
};

// Markers and records kept among the extensions.
struct NoFollowRedirect {};
struct Idempotent {};
struct RetryLimit {
  uint64_t count = 0;
};
struct RequestIdRecord {
  std::string value;
};
struct IsolationKey {
  std::string key;
};
struct QuicBypass {};
struct EngineTimeouts {
  std::optional<int32_t> connect, read, write, request;
};

// ---- bodies ----

struct Frame {
  enum Kind { kData, kTrailers, kError, kEnd, kPending };
  Kind kind = kEnd;
  std::string data;
  HeaderMap trailers;
  base::Error error;

  static Frame Data(std::string d) { return Frame{kData, std::move(d), {}, {}}; }
  static Frame Error(base::Error e) { return Frame{kError, {}, {}, std::move(e)}; }
  static Frame End() { return Frame{kEnd, {}, {}, {}}; }
  static Frame Pending() { return Frame{kPending, {}, {}, {}}; }
};

struct SizeHint {
  uint64_t lower = 0;
  std::optional<uint64_t> upper;
  std::optional<uint64_t> exact() const {
    if (upper && *upper == lower) return lower;
    return std::nullopt;
  }
};

// A source of frames: a chunk stream, or a wrapper around another body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Frame Poll(const Waker& waker) = 0;
  virtual SizeHint Hint() const { return {}; }
};

class Body {
 public:
  Body() : Body(std::optional<std::string>()) {}  // empty full body
  static Body Empty() { return Body(); }
  static Body Full(std::string chunk) { return Body(std::optional<std::string>(std::move(chunk))); }
  static Body FromEngine(kivo_net::engine::Body body);
  // A stream body: `known` says whether `length` bytes are expected.
  static Body WrapStream(std::unique_ptr<BodySource> stream, bool known, uint64_t length);
  // A body whose frames come from `source` (the layers' wrappers).
  static Body Wrap(std::unique_ptr<BodySource> source);

  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  // The next frame, under a crash guard: a crash yields a PanicError and
  // the body then reports its end.
  Frame PollFrame(const Waker& waker);
  SizeHint size_hint() const;

  // Held wholly in memory (an empty body included).
  bool is_full() const { return std::holds_alternative<FullBody>(kind_); }
  // A copy of a full body; nullopt for any other.
  std::optional<Body> CopyFull() const;
  // Stream body: bytes still expected when the length is known.
  std::optional<uint64_t> remaining() const;

 private:
  explicit Body(std::optional<std::string> chunk) : kind_(FullBody{std::move(chunk)}) {}
  struct FullBody {
    std::optional<std::string> chunk;
  };
  struct StreamBody {
    std::unique_ptr<BodySource> stream;
    bool known = false;
    uint64_t remaining = 0;
  };
  struct EngineBody {
    std::unique_ptr<kivo_net::engine::Body> body;
  };
  struct WrappedBody {
    std::unique_ptr<BodySource> source;
  };
  Frame PollInner(const Waker& waker);
  std::variant<FullBody, StreamBody, EngineBody, WrappedBody> kind_;
};

// Reads a body frame by frame and yields its data chunks; trailers are
// skipped; an error is yielded and then the stream ends.
std::unique_ptr<BodySource> ChunkStream(Body body);

// ---- requests and responses ----

struct Request {
  std::string method = "GET";
  boost::urls::url url;
  int version = 11;  // 9, 10, 11, 20, 30
  HeaderMap headers;
  Extensions extensions;
  Body body;
};

struct Response {
  uint16_t status = 200;
  int version = 11;
  HeaderMap headers;
  Extensions extensions;
  Body body;
};

// A request head without body: method, URL, version, headers, extensions.
Request CloneRequest(const Request& request);

// ---- futures and services ----

template <class T>
class Future {
 public:
  virtual ~Future() = default;
  virtual std::optional<T> Poll(const Waker& waker) = 0;
};

using ResponseResult = base::Result<Response>;
using ResponseFuture = std::unique_ptr<Future<ResponseResult>>;
using Service = std::function<ResponseFuture(Request)>;
using Layer = std::function<Service(Service)>;

// A future that is ready at its first poll.
ResponseFuture Ready(ResponseResult result);

// A timer on a clock: ready once the clock reaches the deadline. A deadline
// of Time::max() never passes. Re-arms on the latest waker when pending.
class Sleep {
 public:
  Sleep(base::Clock& clock, base::Time deadline) : clock_(&clock), deadline_(deadline) {}
  Sleep(Sleep&&) noexcept = default;
  Sleep& operator=(Sleep&&) noexcept;
  ~Sleep();
  bool Elapsed() const { return clock_->Now() >= deadline_; }
  // True once the deadline has passed; otherwise arms the timer.
  bool Poll(const Waker& waker);
  void Reset(base::Time deadline);
  base::Time deadline() const { return deadline_; }

 private:
  void Disarm();
  base::Clock* clock_;
  base::Time deadline_;
  std::shared_ptr<base::Timer> timer_;
};

// now + d, saturated at Time::max().
base::Time SaturatingDeadline(base::Time now, base::Duration d);
// now + secs seconds (any u64), saturated at Time::max().
base::Time SaturatingDeadlineSecs(base::Time now, uint64_t secs);

// ---- errors ----

// A fetch error: a base::Error whose top node tells its class.
using Error = base::Error;

class ElapsedError : public base::ErrorNode {
 public:
  ElapsedError() : base::ErrorNode("request timed out", "", {}) {}
};
class RateLimitError : public base::ErrorNode {
 public:
  RateLimitError() : base::ErrorNode("rate limit exceeded", "", {}) {}
};
class NetworkLimitedError : public base::ErrorNode {
 public:
  explicit NetworkLimitedError(base::Error inner)
      : base::ErrorNode("network is limited: " + inner.text(), "", {inner}) {}
};
class TooManyRedirectError : public base::ErrorNode {
 public:
  TooManyRedirectError() : base::ErrorNode("Too many redirect", "", {}) {}
};
// A crash caught while a body was read.
class PanicError : public base::ErrorNode {
 public:
  explicit PanicError(std::string message) : base::ErrorNode("panic happened: " + message, "", {}) {}
};

base::Error Elapsed();
base::Error RateLimited();
base::Error NetworkLimited(base::Error inner);
base::Error TooManyRedirect();
// From a caught crash: its text when the payload is a text, else empty.
base::Error NewPanicError(std::exception_ptr payload);

enum class ErrorClass {
  kNotReady, kFailed, kCode, kMsgOrAny, kElapsed, kNetworkLimited, kRateLimit, kTooManyRedirect,
  kPanic, kIo, kUtf8, kOther
};
ErrorClass Classify(const base::Error& err);
// The code the host receives for err.
int32_t HostCode(const base::Error& err);
// Diagnostic form of the stack's own errors ("Elapsed", "RateLimitError", …).
std::string DebugString(const base::Error& err);

// ---- request ids ----

// 10 characters from [A-Za-z0-9], drawn by a per-thread generator seeded
// from the system's random source.
std::string GenerateRequestId();

}  // namespace fetch
