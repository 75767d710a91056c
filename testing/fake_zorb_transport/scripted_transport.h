// A scripted stand-in for the object storage client's transport: answers
// each request with the next scripted step (an answer or a failed
// exchange) and records what was sent, body bytes included. When the
// script runs out, requests are answered 200 with no body.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_header.h"
#include "zorb/request.h"

namespace fake_zorb_transport {

// What one request carried.
struct Sent {
  std::string method, url, host, path;
  zorb::Query query;
  base::Header header;
  std::optional<int64_t> content_length;
  std::string body;  // read whole from the request's body
  base::Error body_err;
};

struct Answer {
  int status = 200;
  base::Header header;
  std::optional<std::string> body;  // none: no body
  base::Error exchange_error;        // set: the exchange fails with it instead
};

// An error document answer as the service sends it.
Answer ErrorAnswer(int status, std::string code, std::string ec, std::string request_id = "req-1");
// A failed exchange (connection reset, time-out) as a transport reports it.
Answer FailedExchange(std::string text = "connection reset by peer", bool timeout = false);

class ScriptedTransport final : public zorb::Transport {
 public:
  // Answers to come, in order.
  void Push(Answer a);
  void PushN(const Answer& a, int n);
  // Called with each request before it is answered (on the sender's task).
  void OnSend(std::function<void(const zorb::Request&)> fn);

  base::Result<zorb::Response> RoundTrip(const base::Context& ctx, zorb::Request& req) override;
  void CloseIdleConnections() override;

  std::vector<Sent> sent() const;
  int idle_closes() const;

 private:
  mutable std::mutex mu_;
  std::vector<Answer> script_;
  size_t next_ = 0;
  std::vector<Sent> sent_;
  std::function<void(const zorb::Request&)> on_send_;
  int idle_closes_ = 0;
};

}  // namespace fake_zorb_transport
