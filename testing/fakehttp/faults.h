// Scripted faults of a fake server: rules that pick requests by method,
// subject (a path or object key) and attempt, and change how they are
// answered: held back, answered with another status, slowed down, cut off.
//
// A rule counts every request it matches (method, subject pattern, query
// parameter); it acts on the matches numbered `from` to `from + times - 1`
// (1-based). When several rules act on one request, the first added wins;
// every matching rule still counts the request.
//
//   Rule r;                       // a 503 for the first two PUTs of a/*
//   r.method = "PUT";
//   r.pattern = "a/.*";
//   r.times = 2;
//   r.status = 503;
//   server.faults().Add(r);
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace fakehttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A pause: a fixed time on the server's clock, or held until the server's
// ReleaseHeld (or its stop).
struct Delay {
  base::Duration wait{0};
  bool hold = false;

  static Delay For(base::Duration d) { return Delay{d, false}; }
  static Delay Hold() { return Delay{base::Duration(0), true}; }
  bool active() const { return hold || wait > base::Duration(0); }
};

struct Rule {
  // Which requests.
  std::string method;          // empty: any method
  std::string pattern = ".*";  // RE2, matched whole against the subject
  std::string query_param;     // the query must name this parameter; empty: any query
  int from = 1;                // the first matching request acted on (1-based)
  int times = 1;               // matching requests acted on from there; -1: all

  // What happens, in the order of the exchange.
  Delay before_headers;       // nothing is answered (no 100 Continue either) and the body is not read
  bool no_continue = false;   // "Expect: 100-continue" gets no interim answer; the body is read anyway
  bool reset_at_once = false; // the connection is reset instead of any answer
  // Answer with this status instead of calling the handler, with `headers`
  // and `body`. Without a status, `headers` replace or add headers of the
  // handler's answer.
  std::optional<int> status;
  Headers headers;
  std::string body;
  bool early = false;  // the status answer goes out before the request body is read; the connection then closes
  Delay after_body;    // after the request body was read, before the answer
  std::vector<std::string> remove_headers;  // taken off the answer (any letter case)
  // The response body goes out in pieces of slow_chunk bytes with a pause of
  // slow_interval before each.
  size_t slow_chunk = 0;
  base::Duration slow_interval{0};
  std::optional<uint64_t> stall_after;  // pause `stall` after this many body bytes
  Delay stall;
  std::optional<uint64_t> reset_after;  // reset the connection after this many body bytes (0: after the headers)
};

class FaultScript {
 public:
  // Adds a rule; returns its index. A pattern RE2 refuses is a caller bug:
  // it matches nothing and Add returns -1.
  int Add(Rule rule);
  void Clear();
  // How many requests the rule of that index has matched so far.
  int Matched(int index) const;

  // The rule that acts on a request, with its index; counts the request for
  // every rule it matches. `query` is the raw query string.
  std::optional<std::pair<int, Rule>> Next(std::string_view method, std::string_view subject, std::string_view query);

 private:
  struct Entry;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> rules_;
};

// Whether a raw query string names the parameter (form-decoded names).
bool QueryHasParam(std::string_view query, std::string_view name);

}  // namespace fakehttp
