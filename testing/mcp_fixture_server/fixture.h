// A scripted MCP server for tests of the MCP client library: it answers
// each method from a scenario and records every line it receives.
//
// Scenario (JSON object), keyed by method name:
//   {"server/discover": [reply, ...], "initialize": [...], "tools/list": [...],
//    "tools/call": [...], "ping": [...], "freshCursorPages": true}
// Replies to one method are used in order, the last one again and again:
//   {"result": <any JSON>}              the call's result
//   {"error": {"code", "message", "data"}}
//   {"silent": true}                    no answer at all
//   {"exit": true}                      stop serving (the program exits)
//   {"textBytes": n}                    a text content of n bytes "x"
// and, before any of these, optionally:
//   "delayMs": n                        wait n ms before answering
//   "send": ["line", ...]               write these lines as they are
//                                       (server requests, notifications,
//                                       malformed lines)
// A method without replies gets -32601 "Method not found"; notifications
// are only recorded. With "freshCursorPages" every tools/list page is empty
// and names a new cursor ("c1", "c2", ...).
//
// Thread safety: Serve runs on one thread; the log function is called on it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace mcp_fixture {

// Serves lines from in until it ends or a reply says exit; every line
// received is handed to log first.
base::Error Serve(const std::string& scenario, base::ByteReader& in, base::ByteWriter& out,
                  const std::function<void(const std::string&)>& log);

}  // namespace mcp_fixture
