// Timing of the phases of one HTTP exchange of the object storage client
// (name lookup, connect, TLS handshake, sending, waiting for the answer),
// written as access lines to a client's logger, or as slow-request lines
// (to standard output when there is no logger) after a slow upload.
//
// The hooks of one exchange run on the task that sends it and store their
// figures atomically; nothing is shared between exchanges.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "zorb/http/client.h"
#include "zorb/request.h"

namespace zorb {

// Where the SDK's log lines go; every line is one text.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

// Writes every level the same way: the line and a line feed, to out
// (standard output when null).
class StdLogger final : public Logger {
 public:
  explicit StdLogger(base::Writer* out = nullptr);
  void Debug(const std::string& line) override { Write(line); }
  void Info(const std::string& line) override { Write(line); }
  void Warn(const std::string& line) override { Write(line); }

 private:
  void Write(const std::string& line);
  base::Writer* out_;
};

// The costs of one exchange in milliseconds, -1 while not measured.
struct AccessLogRequest {
  std::atomic<int64_t> dns_cost{-1};
  std::atomic<int64_t> dial_cost{-1};
  std::atomic<int64_t> tls_handshake_cost{-1};
  std::atomic<int64_t> send_headers_and_body_cost{-1};
  std::atomic<int64_t> wait_response_cost{-1};
  std::atomic<int64_t> send_request_cost{-1};
  int64_t action_start_ms = 0;  // Unix epoch ms: when the transport began the exchange

  // The phases' start times.
  std::atomic<int64_t> dns_start{0}, connect_start{0}, tls_start{0}, send_start{0}, wait_start{0};
};

// Unix epoch milliseconds now (the system clock).
int64_t GetUnixTimeMs();

// A fresh record and the hooks that fill it.
std::shared_ptr<AccessLogRequest> NewAccessLogRequest(int64_t action_start_ms);
std::shared_ptr<const http::ClientTrace> GetClientTrace(std::shared_ptr<AccessLogRequest> record);

// Without a logger nothing. The timing line at debug level, then at
// information level the status line (or the http error line). resp is null
// when the exchange failed; start_ms is when the exchange was sent.
void PrintAccessLog(Logger* logger, const Request& req, const Response* resp, AccessLogRequest& record,
                    int64_t start_ms, const base::Error& err);
// To logger, else to a StdLogger on std_out (standard output when null);
// both lines warnings, the second left out for a GET.
void PrintSlowLog(Logger* logger, const Request& req, const Response* resp, AccessLogRequest& record,
                  int64_t start_ms, const base::Error& err, base::Writer* std_out = nullptr);

}  // namespace zorb
