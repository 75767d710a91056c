/*
 * Measures the phases of an HTTP exchange and formats them as log lines. NewAccessLogRequest makes
 * the record, the hooks from GetClientTrace store start times and costs in it as the exchange
 * proceeds, and PrintAccessLog or PrintSlowLog reads it afterwards. Both printers may be given the
 * same record: whichever runs first fixes the total request cost. A phase whose hooks never ran is
 * printed as -1 ms.
 */
#include "zorb/access_log.h"

#include <fmt/format.h>
#include <unistd.h>

namespace zorb {

namespace {

void FillRequestCost(AccessLogRequest& r) {
  // The exchange succeeds only while the cost is still -1, so a second printer reports the same
  // total instead of one that has grown by the time between the two calls.
  int64_t unset = -1;
  r.send_request_cost.compare_exchange_strong(unset, GetUnixTimeMs() - r.action_start_ms);
}

std::string TimingLine(const std::string& prefix, std::string_view sep, const Request& req,
                       const AccessLogRequest& r) {
  return fmt::format(
      "{}{} method: {}, host: {}, request uri: {}, dns cost: {} ms, dial cost: {} ms, tls handshake cost: {} ms, "
      "send headers and body cost: {} ms, wait response cost: {} ms, request cost: {} ms",
      prefix, sep, req.method, req.host, EscapePath(req.path), r.dns_cost.load(), r.dial_cost.load(),
      r.tls_handshake_cost.load(), r.send_headers_and_body_cost.load(), r.wait_response_cost.load(),
      r.send_request_cost.load());
}

std::string RequestID(const Response& resp) { return resp.header.Get("X-Zorb-Request-Id"); }

}  // namespace

StdLogger::StdLogger(base::Writer* out) : out_(out) {}

void StdLogger::Write(const std::string& line) {
  // Created on the first call and shared by all StdLogger instances; out_ is borrowed, so a writer
  // passed in must outlive the logger.
  static base::FdWriter stdout_writer(STDOUT_FILENO);
  base::Writer& w = out_ != nullptr ? *out_ : stdout_writer;
  (void)w.Write(line + "\n");
}

int64_t GetUnixTimeMs() { return base::UnixMillis(base::SystemClock().Now()); }

std::shared_ptr<AccessLogRequest> NewAccessLogRequest(int64_t action_start_ms) {
  auto r = std::make_shared<AccessLogRequest>();
  r->action_start_ms = action_start_ms;
  return r;
}

std::shared_ptr<const http::ClientTrace> GetClientTrace(std::shared_ptr<AccessLogRequest> record) {
  auto t = std::make_shared<http::ClientTrace>();
  // The hooks use this raw pointer, while the wrapper below holds the shared pointer that keeps it
  // valid.
  AccessLogRequest* r = record.get();
  // The trace keeps the record alive for as long as any hook can run.
  auto keep = [record](auto fn) { return [record, fn] { fn(); }; };
  t->dns_start = keep([r] { r->dns_start = GetUnixTimeMs(); });
  t->dns_done = keep([r] { r->dns_cost = GetUnixTimeMs() - r->dns_start; });
  t->connect_start = keep([r] { r->connect_start = GetUnixTimeMs(); });
  t->connect_done = keep([r] {
    int64_t now = GetUnixTimeMs();
    // Sending is timed from the latest of connect_done, tls_done and got_conn, each of which
    // overwrites send_start. With connect done at 100, TLS at 130, the connection handed over at
    // 131 and the request written at 140, the send cost is 9 ms.
    r->send_start = now;
    r->dial_cost = now - r->connect_start;
  });
  t->tls_start = keep([r] { r->tls_start = GetUnixTimeMs(); });
  t->tls_done = keep([r] {
    int64_t now = GetUnixTimeMs();
    r->send_start = now;
    r->tls_handshake_cost = now - r->tls_start;
  });
  t->got_conn = keep([r] { r->send_start = GetUnixTimeMs(); });
  t->wrote_request = keep([r] {
    int64_t now = GetUnixTimeMs();
    r->wait_start = now;
    r->send_headers_and_body_cost = now - r->send_start;
  });
  t->first_byte = keep([r] { r->wait_response_cost = GetUnixTimeMs() - r->wait_start; });
  return t;
}

void PrintAccessLog(Logger* logger, const Request& req, const Response* resp, AccessLogRequest& record,
                    int64_t start_ms, const base::Error& err) {
  if (logger == nullptr) return;
  // Has to precede TimingLine, which prints the total from the record.
  FillRequestCost(record);
  std::string prefix = resp != nullptr ? fmt::format("[zorb] requestId: {}", RequestID(*resp)) : "[zorb]";
  logger->Debug(TimingLine(prefix, "", req, record));
  // Counted from start_ms, not from the record's action_start_ms, so the two totals can differ:
  // with start_ms 900, action_start_ms 1000 and a time of 1200, the request cost is 200 ms and
  // this one 300 ms.
  int64_t cost = GetUnixTimeMs() - start_ms;
  // An error wins over a response; with neither, the timing line stands alone.
  if (err) {
    logger->Info(fmt::format("[zorb]  http error:{}, Cost:{} ms.", err.text(), cost));
  } else if (resp != nullptr) {
    logger->Info(fmt::format("{} Response StatusCode:{}, Cost:{} ms", prefix, resp->status_code, cost));
  }
}

void PrintSlowLog(Logger* logger, const Request& req, const Response* resp, AccessLogRequest& record,
                  int64_t start_ms, const base::Error& err, base::Writer* std_out) {
  StdLogger std_logger(std_out);
  Logger& out = logger != nullptr ? *logger : std_logger;
  FillRequestCost(record);
  std::string prefix = resp != nullptr ? fmt::format("[zorb slow log] requestId: {}", RequestID(*resp)) : "[zorb slow]";
  // The comma separates the prefix from the fields, as in "[zorb slow], method: PUT"; the access
  // line passes an empty separator.
  out.Warn(TimingLine(prefix, ",", req, record));
  if (req.method == "GET") return;
  int64_t cost = GetUnixTimeMs() - start_ms;
  if (err) {
    out.Warn(fmt::format("{} http error:{}, Cost:{} ms.", prefix, err.text(), cost));
  } else if (resp != nullptr) {
    out.Warn(fmt::format("{} Response StatusCode:{}, Cost:{} ms", prefix, resp->status_code, cost));
  }
}

}  // namespace zorb
