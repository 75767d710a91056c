/*
 * Hosts the route families on one HTTP server and decides the answer to each request. Serve
 * records the request, picks a queued scripted answer or else the path's route, waits while the
 * path is held, and only then runs the route or answers 404. mu_ guards the records, scripts,
 * routes and holds; arrived_ wakes both callers waiting for requests and requests waiting for
 * release. The state functions join two families' state into one JSON object.
 */
#include "testing/fake_backend/fake_backend.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/text.h"

namespace fake_backend {

Answer Answer::JSON(base::json body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Serve sends raw text in place of body and adds no Content-Type for it; WithHeader can supply
// one.
Answer Answer::Raw(std::string text, int status) {
  Answer a;
  a.status = status;
  a.raw = std::move(text);
  return a;
}

Answer Answer::Code(int32_t code, std::string message, base::json fields) {
  fields["code"] = code;
  fields["message"] = std::move(message);
  return JSON(std::move(fields));
}

// The outer code is 0 even for a refusal; the result is in StatusCode, unlike Code, which puts it
// at the top.
Answer Answer::BaseResp(int32_t code, std::string message, base::json fields) {
  fields["code"] = 0;
  fields["BaseResp"] = {{"StatusCode", code}, {"StatusMessage", std::move(message)}};
  return JSON(std::move(fields));
}

Answer&& Answer::WithHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::string Recorded::Header(std::string_view name) const {
  auto v = fakehttp::FindHeader(headers, name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string> Recorded::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Recorded::HasHeader(std::string_view name) const { return fakehttp::FindHeader(headers, name).has_value(); }

base::Result<base::json> ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoError("fake_backend: open " + path, errno);
  std::stringstream s;
  s << in.rdbuf();
  auto parsed = base::ParseJSON(s.str());
  if (!parsed.ok()) return base::Errorf("fake_backend: {}: {}", path, parsed.error());
  return parsed;
}

base::Error WriteStateFile(const std::string& path, const base::json& state) {
  // Written beside the target and renamed over it, so a failed write leaves the old state whole.
  // The temporary name is fixed, so writers of one path must take turns.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    out << base::MarshalJSON(state, {.indent = 1});
    out.flush();
    if (!out) return base::ErrnoError("fake_backend: write " + tmp, errno);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return base::ErrnoError("fake_backend: rename " + tmp, errno);
  return nullptr;
}

base::json Server::ExportState() const {
  return {{"devices", subscription_->Export()}, {"feed", changefeed_->Export()}};
}

base::Error Server::ImportState(const base::json& state) {
  if (!state.is_object()) return base::NewError("fake_backend: the state must be a JSON object");
  // All keys are checked before anything is imported, so an unknown key changes nothing. A section
  // left out leaves its family as it is.
  for (const auto& [key, value] : state.items()) {
    if (key != "devices" && key != "feed") return base::Errorf("fake_backend: unknown state key {}", base::Quote(key));
  }
  if (auto d = state.find("devices"); d != state.end()) BASE_RETURN_IF_ERROR(subscription_->Import(*d));
  if (auto f = state.find("feed"); f != state.end()) BASE_RETURN_IF_ERROR(changefeed_->Import(*f));
  return nullptr;
}

void Server::OnStateChange(std::function<void()> observer) { subscription_->OnChange(std::move(observer)); }

base::json Int64(const Recorded& req, int64_t v) {
  // With the header exactly "str", 1000 goes out as the string "1000"; otherwise it stays a
  // number.
  if (req.Header("Quon-Js-Conv") == "str") return std::to_string(v);
  return v;
}

Server::Server(Options options)
    : clock_(options.http.clock ? *options.http.clock : base::SystemClock()),
      request_log_(options.request_log),
      proxy_(std::make_unique<ProxyRoutes>(*this)),
      changefeed_(std::make_unique<ChangeFeedRoutes>(*this)),
      subscription_(std::make_unique<SubscriptionRoutes>(*this)) {
  // Registered before Start, as requests may come in at once and would get 404 on a path still
  // without a route.
  proxy_->Register(*this);
  changefeed_->Register(*this);
  subscription_->Register(*this);
  auto http = fakehttp::Server::Start(std::move(options.http), [this](fakehttp::Request& r) { return Serve(r); });
  if (!http.ok()) {
    std::fprintf(stderr, "fake_backend: %s\n", http.error().text().c_str());
    std::abort();
  }
  http_ = std::move(*http);
}

Server::~Server() { Stop(); }

// Held requests are woken first, or they would stay blocked in Serve while the HTTP server stops.
// The destructor calls this again after an explicit Stop.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_all();
  http_->Stop();
}

void Server::Hold(std::string_view path) {
  std::lock_guard lock(mu_);
  held_.emplace(path);
}

void Server::Release(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(path); it != held_.end()) held_.erase(it);
  }
  arrived_.notify_all();
}

std::string Server::BaseURL() const { return http_->BaseUrl(); }
uint16_t Server::port() const { return http_->port(); }
const std::string& Server::ca_file() const { return http_->ca_file(); }

void Server::Handle(std::string path, Route route) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(route);
}

// Queued behind earlier scripts for the path: with times 2, the next two requests get the answer
// and the third goes to the route.
void Server::Script(std::string_view path, Answer answer, int times) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[std::string(path)];
  for (int i = 0; i < times; ++i) queue.push_back(answer);
}

std::vector<Recorded> Server::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  if (path.empty()) return requests_;
  std::vector<Recorded> out;
  for (const Recorded& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int Server::Fault(std::string_view path, fakehttp::Rule rule) {
  // Quoted so that a dot in the path matches only a dot; a pattern set by the caller is
  // overwritten.
  rule.pattern = RE2::QuoteMeta(re2::StringPiece(path.data(), path.size()));
  return http_->faults().Add(std::move(rule));
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Counts requests recorded since the last ClearRequests, not since this call, and a held request
// counts before it is answered. False means the time ran out.
bool Server::WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const Recorded& r : requests_) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

fakehttp::Response Server::Serve(const fakehttp::Request& req) {
  Recorded rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = std::string(req.path());
  rec.headers = req.headers;
  rec.body = req.body;
  rec.connection = req.connection;
  if (auto parsed = base::ParseJSON(req.body); parsed.ok()) rec.json = std::move(*parsed);

  std::optional<Answer> answer;
  Route route;
  {
    std::unique_lock lock(mu_);
    requests_.push_back(rec);
    if (!request_log_.empty()) {
      if (FILE* f = std::fopen(request_log_.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", rec.method.c_str(), rec.path.c_str());
        std::fclose(f);
      }
    }
    // Picked before the wait below, so a script added while a request is held serves a later one.
    if (auto it = scripts_.find(rec.path); it != scripts_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto r = routes_.find(rec.path); r != routes_.end()) {
      route = r->second;
    }
    arrived_.notify_all();
    arrived_.wait(lock, [&] { return stopping_ || !held_.contains(rec.path); });
  }
  // Runs outside mu_, so a route may call Requests or Script on this host without deadlock.
  if (!answer) answer = route ? route(rec) : Answer::Status(404);

  fakehttp::Response res;
  res.status = answer->status;
  res.headers = std::move(answer->headers);
  if (answer->raw) {
    res.SetBody(std::move(*answer->raw));
  } else {
    res.headers.emplace_back("Content-Type", "application/json");
    res.SetBody(base::MarshalJSON(answer->body));
  }
  return res;
}

}  // namespace fake_backend
