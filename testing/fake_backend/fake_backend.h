// A loopback fake of the backend gateway's HTTP API, for tests and the
// local cloud emulator.
//
// The server is a host of route families: each family (one file each, see
// routes.h) registers its paths and keeps the state behind them, so later
// families add their routes to this same fake. Every request is recorded
// with its headers and body. Tests steer answers two ways:
//
//   server.Script("/v1/drive/usage/check", Answer::Status(503), 2);  // the next two
//   server.proxy().SetUploadAllowed(42, false);                      // the family's state
//
// A scripted answer goes ahead of the route (in the order scripted), then
// the route answers. Paths without a route answer 404 with an empty body.
// Faults of the exchange itself (pauses, resets, cut bodies) are fakehttp
// rules, added per path with Fault.
//
// Thread safety: every member may be used from any thread while requests
// are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "testing/fakehttp/server.h"

namespace fake_backend {

class ProxyRoutes;
class ChangeFeedRoutes;
class SubscriptionRoutes;

// One answer of the gateway.
struct Answer {
  int status = 200;
  fakehttp::Headers headers;
  base::json body = base::json::object();
  std::optional<std::string> raw;  // sent as is instead of body (non-JSON, empty)

  static Answer JSON(base::json body, int status = 200);
  // An answer with a raw body (empty by default).
  static Answer Raw(std::string text, int status = 200);
  static Answer Status(int status) { return Raw("", status); }
  // {"code": code, "message": message} beside the fields.
  static Answer Code(int32_t code, std::string message, base::json fields = base::json::object());
  // {"code": 0, "BaseResp": {"StatusCode": code, "StatusMessage": message}}.
  static Answer BaseResp(int32_t code, std::string message, base::json fields = base::json::object());

  Answer&& WithHeader(std::string name, std::string value) &&;
};

// A recorded request.
struct Recorded {
  std::string method;
  std::string target;
  std::string path;  // the target before "?"
  fakehttp::Headers headers;  // as sent, in order
  std::string body;
  uint64_t connection = 0;
  std::optional<base::json> json;  // the body, when it parses as JSON

  // Names compared without regard to case; the first value or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using Route = std::function<Answer(const Recorded&)>;

struct Options {
  // TLS, certificate names and the clock (pauses, dates and the expiries
  // of issued credentials; the system clock when null).
  fakehttp::Options http;
  // When set, one line "METHOD PATH" is appended here per request (for
  // scripts that count the calls a program made).
  std::string request_log;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string BaseURL() const;
  uint16_t port() const;
  const std::string& ca_file() const;
  base::Clock& clock() const { return clock_; }

  // Sets (replacing) the route of path.
  void Handle(std::string path, Route route);
  // The next `times` requests of path get answer, ahead of its route.
  void Script(std::string_view path, Answer answer, int times = 1);
  // Adds a fault rule for the requests of path (its pattern is set to
  // match exactly that path); returns the rule's index.
  int Fault(std::string_view path, fakehttp::Rule rule);
  fakehttp::Server& http() { return *http_; }

  // Every request (or those of one path), in arrival order.
  std::vector<Recorded> Requests(std::string_view path = {}) const;
  // Waits until path has seen n requests; false after timeout.
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Forgets the recorded requests.
  void ClearRequests();

  // The requests of path are recorded but wait for their answer until
  // Release(path) (or Stop): a test holds a program at a call it makes.
  void Hold(std::string_view path);
  void Release(std::string_view path);

  // The families' state that a program keeps across runs, as one JSON
  // object: {"devices": the device subscription records, "feed": the change
  // feeds with their acknowledged cursors}. ImportState replaces the state
  // of each family named (others keep theirs) and refuses unknown keys.
  base::json ExportState() const;
  base::Error ImportState(const base::json& state);
  // Called after a request changed that state (device records), outside
  // every lock of the fake.
  void OnStateChange(std::function<void()> observer);

  // The route families.
  ProxyRoutes& proxy() { return *proxy_; }
  ChangeFeedRoutes& changefeed() { return *changefeed_; }
  SubscriptionRoutes& subscription() { return *subscription_; }

  void Stop();

 private:
  fakehttp::Response Serve(const fakehttp::Request& req);

  base::Clock& clock_;
  const std::string request_log_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Route, std::less<>> routes_;
  std::map<std::string, std::deque<Answer>, std::less<>> scripts_;
  std::vector<Recorded> requests_;
  std::set<std::string, std::less<>> held_;
  bool stopping_ = false;

  std::unique_ptr<ProxyRoutes> proxy_;
  std::unique_ptr<ChangeFeedRoutes> changefeed_;
  std::unique_ptr<SubscriptionRoutes> subscription_;
  std::unique_ptr<fakehttp::Server> http_;  // last: stops before the rest goes
};

// A JSON state file read whole, and written by renaming a finished
// temporary file over it, so that a reader never sees half a state.
base::Result<base::json> ReadStateFile(const std::string& path);
base::Error WriteStateFile(const std::string& path, const base::json& state);

// 64-bit integers as the gateway renders them: a decimal string when the
// request asked for it ("Quon-Js-Conv: str"), else a number.
base::json Int64(const Recorded& req, int64_t v);

}  // namespace fake_backend

// Every family's public interface.
#include "testing/fake_backend/routes.h"
