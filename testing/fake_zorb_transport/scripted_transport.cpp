/*
 * Plays back a list of prepared answers and keeps a record of each request. RoundTrip reads the
 * request's body, takes the next step and records the request under the lock, then runs the hook
 * and builds the result. Tests fill the script with Push or PushN and look at the record through
 * sent, which returns a copy.
 */
#include "testing/fake_zorb_transport/scripted_transport.h"

#include "base/io.h"
#include "zorb/errors.h"

namespace fake_zorb_transport {

Answer ErrorAnswer(int status, std::string code, std::string ec, std::string request_id) {
  zorb::ErrorDocument doc;
  doc.code = std::move(code);
  // Reads doc.code because `code` was moved from above: "NoSuchKey" gives "scripted NoSuchKey".
  doc.message = "scripted " + doc.code;
  doc.request_id = request_id;
  doc.host_id = "fake-zorb";
  doc.ec = ec;
  Answer a;
  a.status = status;
  a.header.Set("Content-Type", "application/json");
  a.header.Set("X-Zorb-Ec", ec);
  a.header.Set("X-Zorb-Request-Id", request_id);
  a.body = doc.ToJSON();
  return a;
}

Answer FailedExchange(std::string text, bool timeout) {
  Answer a;
  a.exchange_error = zorb::NewExchangeError(std::move(text), timeout);
  return a;
}

void ScriptedTransport::Push(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

void ScriptedTransport::PushN(const Answer& a, int n) {
  // Each Push locks separately, so answers pushed by another thread can land in between.
  for (int i = 0; i < n; ++i) Push(a);
}

void ScriptedTransport::OnSend(std::function<void(const zorb::Request&)> fn) {
  std::lock_guard lock(mu_);
  on_send_ = std::move(fn);
}

base::Result<zorb::Response> ScriptedTransport::RoundTrip(const base::Context&, zorb::Request& req) {
  Sent s;
  s.method = req.method;
  s.url = req.URL();
  s.host = req.host;
  s.path = req.path;
  s.query = req.query;
  s.header = req.header;
  s.content_length = req.content_length;
  if (req.content) {
    base::ReadAllResult body = base::ReadUpTo(*req.content, SIZE_MAX);
    s.body = std::move(body.data);
    // A failed body read is only recorded; the request is still answered from the script.
    s.body_err = body.err;
  }
  std::function<void(const zorb::Request&)> hook;
  Answer a;
  {
    std::lock_guard lock(mu_);
    hook = on_send_;
    // Steps stay in script_ and next_ moves on. Past the end, `a` keeps its defaults.
    if (next_ < script_.size()) a = script_[next_++];
    sent_.push_back(std::move(s));
  }
  // Runs without the lock, so the hook may call Push or sent. Its own request is already recorded,
  // and an answer it pushes serves a later request.
  if (hook) hook(req);
  if (a.exchange_error) {
    zorb::ZorbErrorFields f;
    f.message = a.exchange_error.text();
    f.request_url = req.URL();
    return base::MakeError<zorb::ZorbClientError>(std::move(f), a.exchange_error);
  }
  zorb::Response resp;
  resp.status_code = a.status;
  resp.header = a.header;
  // An empty string still counts as a body, of length 0.
  if (a.body) {
    resp.content_length = int64_t(a.body->size());
    resp.body = std::make_unique<base::MemoryBody>(*a.body);
  }
  resp.request_url = req.URL();
  resp.key = req.key;
  return resp;
}

void ScriptedTransport::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  ++idle_closes_;
}

std::vector<Sent> ScriptedTransport::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int ScriptedTransport::idle_closes() const {
  std::lock_guard lock(mu_);
  return idle_closes_;
}

}  // namespace fake_zorb_transport
