/*
 * Reads JSON-RPC lines one at a time, logs each, and answers requests from a parsed scenario.
 * Replies are built as text around the request's id and written as single lines. The loop is
 * strictly serial, so a delay in one reply also holds up the requests behind it. It ends at end of
 * input, on an exit reply, or on a read, write or scenario error.
 */
#include "testing/mcp_fixture_server/fixture.h"

#include <chrono>
#include <map>
#include <thread>

#include "base/jsontoken.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"
#include "orvel-daemon/internal/mcp/sdk/value.h"

namespace mcp_fixture {

namespace sdk = orveldaemon::mcp::sdk;

base::Error Serve(const std::string& scenario, base::ByteReader& in, base::ByteWriter& out,
                  const std::function<void(const std::string&)>& log) {
  BASE_TRY(sdk::Value script, sdk::Value::Parse(scenario));
  if (!script.is_object()) return base::NewError("mcp fixture: scenario is not an object");
  const sdk::Value* fresh = script.Find("freshCursorPages");
  const bool fresh_cursors = fresh && fresh->boolean();
  // Replies taken so far for each method, which picks the next one from its list.
  std::map<std::string, size_t> used;
  int64_t pages = 0;

  // The line reader wants shared ownership, but the caller owns `in`; this wrapper can be shared
  // and destroyed without touching it.
  struct Borrowed final : base::ByteReader {
    base::ByteReader& r;
    explicit Borrowed(base::ByteReader& r) : r(r) {}
    base::IOResult Read(char* p, size_t len) override { return r.Read(p, len); }
  };
  orveldaemon::jsonrpc2line::Reader lines(std::make_shared<Borrowed>(in), {});
  const base::Context bg = base::Context::Background();
  for (;;) {
    auto line = lines.Read(bg);
    // End of input is the normal way to finish and is returned as no error.
    if (!line.ok()) return base::Is(line.error(), base::ErrEOF) ? base::Error() : line.error();
    log(*line);
    auto msg = sdk::DecodeMessage(*line);
    if (!msg.ok()) continue;
    const auto* req = std::get_if<sdk::Request>(&*msg);
    // Notifications and responses have no request id to answer, so they are only logged.
    if (!req || !req->id.IsValid()) continue;

    // The id is put back as JSON text: an integer as its digits, a string as a JSON token.
    std::string id = req->id.AsInt64() ? req->id.Text() : "";
    if (const std::string* s = req->id.AsString()) base::jsontoken::AppendString(id, *s);
    std::string reply;
    const sdk::Value* replies = script.Find(req->method);
    // Tested ahead of the scripted replies, so the flag wins over a "tools/list" entry.
    if (req->method == "tools/list" && fresh_cursors) {
      reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[],"nextCursor":"c)" +
              std::to_string(++pages) + "\"}}";
    } else if (!replies || !replies->is_array() || replies->items().empty()) {
      reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"Method not found"}})";
    } else {
      size_t& n = used[req->method];
      // The index stops at the last entry: with two replies, calls one, two and three use entries
      // 0, 1 and 1.
      const sdk::Value& r = replies->items()[std::min(n, replies->items().size() - 1)];
      ++n;
      // Checked first, so serving ends before any delay or extra lines of the same reply.
      if (const sdk::Value* e = r.Find("exit"); e && e->boolean()) return {};
      if (const sdk::Value* d = r.Find("delayMs"); d && d->is_number()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(d->text())));
      }
      if (const sdk::Value* send = r.Find("send"); send && send->is_array()) {
        for (const sdk::Value& l : send->items()) {
          if (base::IOResult w = out.Write(l.text() + "\n"); w.err) return w.err;
        }
      }
      // Comes after the delay and the extra lines, so a silent reply can still produce those.
      if (const sdk::Value* s = r.Find("silent"); s && s->boolean()) continue;
      if (const sdk::Value* n = r.Find("textBytes"); n && n->is_number()) {
        reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" +
                std::string(size_t(std::stoll(n->text())), 'x') + "\"}]}}";
      } else if (const sdk::Value* result = r.Find("result")) {
        reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result->Encode() + "}";
      } else if (const sdk::Value* error = r.Find("error")) {
        reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)" + error->Encode() + "}";
      } else {
        return base::NewError("mcp fixture: reply without result, error, silent or exit");
      }
    }
    reply += '\n';
    if (base::IOResult w = out.Write(reply); w.err) return w.err;
  }
}

}  // namespace mcp_fixture
