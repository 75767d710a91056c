/*
 * Requests pass through the middleware chain into SendNow, which files a PendingCall under a fresh
 * id, writes the message and blocks until the reader task or the caller's context ends the wait.
 * The reader loop is the one place that reads the connection: it hands responses to the waiting
 * calls and answers the server's own requests. Session and reader share a State, whose mutex
 * guards the call table and the ended flag. Connect ties this together and must install the
 * handler before the handshake, because the handshake messages also travel through the chain.
 */
#include "orvel-daemon/internal/mcp/sdk/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/jsontoken.h"
#include "base/panic.h"
#include "base/sentinel.h"
#include "base/text.h"

namespace orveldaemon::mcp::sdk {

const base::Error ErrConnectionClosed = base::NewSentinel("connection closed");
const base::Error ErrNullResult = base::NewSentinel("mcp: result is null");

base::Result<std::string> EncodeMessage(const Message& msg) { return jsonrpc2::EncodeMessage(msg); }
base::Result<Message> DecodeMessage(std::string_view data) { return jsonrpc2::DecodeMessage(data); }

void Client::AddSendingMiddleware(Middleware mw) {
  std::lock_guard lock(mu_);
  sending_.push_back(std::move(mw));
}

MethodHandler Client::Chain(MethodHandler bottom) const {
  std::lock_guard lock(mu_);
  MethodHandler h = std::move(bottom);
  // Each pass wraps what is there so far: with A added and then B, the result is B(A(bottom)). The
  // factories run under mu_, so one must not call AddSendingMiddleware or Chain on the same
  // client; the handlers they return run later without this lock.
  for (const Middleware& mw : sending_) h = mw(std::move(h));
  return h;
}

namespace {

namespace jt = base::jsontoken;

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaClientCaps = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// One call waiting for its response.
struct PendingCall {
  // Whoever fires this has first taken the call out of the table under the lock, so the reader's
  // answer and End cannot both complete the same call.
  base::DoneSignal done;
  // Set before done fires.
  std::string result;
  // Null for a successful answer; otherwise the server's error or the reason the connection ended.
  base::Error err;
};

bool ListsVersion(const std::vector<std::string>& versions, std::string_view v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

// A -32022 whose data names the modern revision among the supported ones:
// the server speaks it and refused only this request's version.
bool OffersModernAfterRefusal(const base::Error& err) {
  const WireError* w = jsonrpc2::AsWireError(err);
  if (!w || w->code() != -32022 || w->data().empty()) return false;
  auto data = Value::Parse(w->data());
  // Data that does not parse, or has no "supported" array, counts as no offer, and the handshake
  // then falls back to the legacy one.
  if (!data.ok()) return false;
  const Value* supported = data->Find("supported");
  if (!supported || !supported->is_array()) return false;
  for (const Value& v : supported->items()) {
    if (v.is_string() && v.text() == kModernProtocolVersion) return true;
  }
  return false;
}

}  // namespace

// The constructor must be public for make_shared, but code that sees only the header cannot create
// this incomplete type. Sessions therefore come from Connect and are held by a shared_ptr, which
// Send relies on.
struct ClientSession::Private {};

// Owned jointly by the session and the reader task, so the reader can finish after the session is
// gone. conn is set before the reader starts; mu guards calls, next_id, ended and final_err.
struct ClientSession::State {
  std::shared_ptr<Connection> conn;
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<PendingCall>> calls;
  int64_t next_id = 0;
  bool ended = false;
  base::Error final_err;
  base::DoneSignal done;

  void ReadLoop();
  void Answer(const Request& req);
  void End(base::Error err);
};

void ClientSession::State::End(base::Error err) {
  std::map<int64_t, std::shared_ptr<PendingCall>> calls_left;
  {
    std::lock_guard lock(mu);
    ended = true;
    final_err = err;
    // Setting ended and emptying the table happen under one lock, so a call is either in
    // calls_left or sees ended in SendNow. The signals are fired after the lock is released.
    calls_left.swap(calls);
  }
  // Callers can test for ErrConnectionClosed whatever the cause was; final_err keeps the cause
  // itself for Wait.
  base::Error call_err = base::Is(err, ErrConnectionClosed) ? err : base::Errorf("{}: {}", ErrConnectionClosed, err);
  for (auto& [id, call] : calls_left) {
    // Written before Fire, because the woken caller reads err without taking the lock.
    call->err = call_err;
    call->done.Fire();
  }
  // Fired last, so when Close or Wait returns, the calls that were still waiting have already been
  // given their error.
  done.Fire();
}

// Runs on the reader task, so no further message is read until this write returns.
void ClientSession::State::Answer(const Request& req) {
  // The client serves no methods but ping.
  Response resp;
  resp.id = req.id;
  if (req.method == "ping") {
    resp.result = "{}";
  } else {
    resp.error = jsonrpc2::NewWireError(-32601, "method not found");
  }
  (void)conn->Write(base::Context::Background(), resp);
}

void ClientSession::State::ReadLoop() {
  // No caller's context can stop the reader. It leaves the loop when Read fails, which is what
  // closing the connection is meant to bring about.
  const base::Context bg = base::Context::Background();
  for (;;) {
    auto msg = conn->Read(bg);
    if (!msg.ok()) {
      End(msg.error());
      return;
    }
    if (auto* resp = std::get_if<Response>(&*msg)) {
      const int64_t* id = resp->id.AsInt64();
      // SendNow issues integer ids only, so a response with another kind of id cannot belong to a
      // call.
      if (!id) continue;
      std::shared_ptr<PendingCall> call;
      {
        std::lock_guard lock(mu);
        auto it = calls.find(*id);
        // Nobody waits for this id: the call was given up, or this is a second response. If id 2
        // is answered twice, the second answer ends here.
        if (it == calls.end()) continue;
        call = std::move(it->second);
        calls.erase(it);
      }
      call->result = std::move(resp->result);
      call->err = resp->error;
      call->done.Fire();
      continue;
    }
    const Request& req = std::get<Request>(*msg);
    // A message without a valid id is a notification; it gets no reply and is dropped.
    if (req.id.IsValid()) Answer(req);
  }
}

ClientSession::ClientSession(Private, std::shared_ptr<Connection> conn) : state_(std::make_shared<State>()) {
  state_->conn = std::move(conn);
  // Both functions capture the state and not the session, otherwise the reader would keep the
  // session alive and its destructor would never close the connection. The second one ends the
  // session if the loop panics, so waiting calls do not hang.
  base::GoRecovering([state = state_] { state->ReadLoop(); },
                     [state = state_](const base::PanicInfo& p) { state->End(base::NewError("mcp: session reader crashed: " + p.value)); });
}

// Unlike Close, this does not wait for the reader to finish.
ClientSession::~ClientSession() {
  // The reader holds only the state; closing the connection ends it.
  (void)state_->conn->Close();
}

base::Error ClientSession::Close() {
  // The close result is kept apart from final_err: Close reports how closing went, Wait reports
  // what ended the reader.
  base::Error err = state_->conn->Close();
  (void)state_->done.Wait(base::Context::Background());
  return err;
}

base::Error ClientSession::Wait() {
  (void)state_->done.Wait(base::Context::Background());
  std::lock_guard lock(state_->mu);
  return state_->final_err;
}

base::Result<MethodResult> ClientSession::Send(const base::Context& ctx, const std::string& method, std::string params) {
  // The shared pointer keeps the session alive while the chain runs, even if the caller lets go of
  // its own reference meanwhile.
  OutgoingRequest req{shared_from_this(), std::move(params)};
  return handler_(ctx, method, req);
}

base::Result<MethodResult> ClientSession::SendNow(const base::Context& ctx, const std::string& method,
                                                  const OutgoingRequest& req) {
  State& s = *state_;
  if (method.starts_with("notifications/")) {
    Request note{ID(), method, req.params};
    BASE_RETURN_IF_ERROR(s.conn->Write(ctx, note));
    return MethodResult{};
  }
  // A context that has already ended uses up no id and writes nothing.
  if (base::Error err = ctx.Err()) return err;
  auto call = std::make_shared<PendingCall>();
  int64_t id;
  {
    std::lock_guard lock(s.mu);
    // Checked under the same lock as the insert below. Otherwise End could empty the table in
    // between, and the new call would wait for a signal that never comes.
    if (s.ended) return s.final_err && !base::Is(s.final_err, ErrConnectionClosed)
                             ? base::Errorf("{}: {}", ErrConnectionClosed, s.final_err)
                             : ErrConnectionClosed;
    id = ++s.next_id;
    // Filed before the write, since the response can reach the reader before Write returns.
    s.calls.emplace(id, call);
  }
  // The entry may already be gone, taken by the reader or by End, so a missing one is no error.
  auto forget = [&] {
    std::lock_guard lock(s.mu);
    auto it = s.calls.find(id);
    if (it != s.calls.end() && it->second == call) s.calls.erase(it);
  };
  Request out{ID::Int64(id), method, req.params};
  if (base::Error err = s.conn->Write(ctx, out)) {
    forget();
    return err;
  }
  // An error here means the context ended first. The entry is removed before the notice is
  // written, so a late response finds no call and is dropped.
  if (base::Error err = call->done.Wait(ctx)) {
    forget();
    // Given up: tell the server, with the call's values and no deadline.
    std::string params = R"({"requestId":)" + std::to_string(id) + R"(,"reason":)";
    // Quotes and escapes the text, so no error message can break the JSON around it.
    jt::AppendString(params, err.text());
    params += '}';
    (void)s.conn->Write(base::WithoutCancel(ctx), Request{ID(), "notifications/cancelled", std::move(params)});
    return err;
  }
  if (call->err) return call->err;
  return MethodResult{std::move(call->result)};
}

// The text must end with the object's own closing brace: CallTool strips that brace to append the
// caller's members.
std::string ModernRequestMeta(const Implementation& client) {
  std::string out = "{";
  jt::AppendString(out, kMetaVersion);
  out += ':';
  jt::AppendString(out, kModernProtocolVersion);
  out += ',';
  jt::AppendString(out, kMetaClientInfo);
  out += ':';
  AppendJSON(out, client);
  out += ',';
  jt::AppendString(out, kMetaClientCaps);
  out += ":{}}";
  return out;
}

// members is bare member text without braces. At the modern revision "cursor":"a" becomes
// {"_meta":{...},"cursor":"a"}; at a legacy one, empty members give {}.
std::string ClientSession::RequestParams(std::string_view members) const {
  std::string out = "{";
  if (modern_) {
    out += R"("_meta":)";
    out += client_meta_;
    if (!members.empty()) out += ',';
  }
  out += members;
  out += '}';
  return out;
}

base::Error ClientSession::Initialize(const base::Context& ctx, const Client& client, std::string_view version) {
  modern_ = false;
  std::string params = R"({"protocolVersion":)";
  jt::AppendString(params, version);
  params += R"(,"capabilities":{},"clientInfo":)";
  AppendJSON(params, client.info());
  params += '}';
  BASE_TRY(MethodResult got, Send(ctx, "initialize", std::move(params)));
  BASE_TRY(Value v, Value::Parse(got.raw.empty() ? "null" : got.raw));
  BASE_TRY(InitializeResult init, DecodeInitializeResult(v));
  // The server may pick another supported revision than the one asked for, such as 2025-06-18 for
  // 2025-11-25. The modern one is refused here because it is reached through discovery only.
  if (!IsSupportedProtocolVersion(init.protocol_version) || init.protocol_version == kModernProtocolVersion) {
    return base::NewError("mcp: server requires unsupported protocol version " + base::Quote(init.protocol_version));
  }
  init_ = std::move(init);
  // Sent through the chain like any message; if it fails, the whole handshake fails.
  BASE_TRY(MethodResult ignored, Send(ctx, "notifications/initialized", "{}"));
  (void)ignored;
  return {};
}

base::Error ClientSession::Handshake(const base::Context& ctx, const Client& client, std::string_view version) {
  client_meta_ = ModernRequestMeta(client.info());
  if (version != kModernProtocolVersion) {
    if (!IsSupportedProtocolVersion(version)) {
      return base::NewError("mcp: unsupported protocol version " + base::Quote(version));
    }
    return Initialize(ctx, client, version);
  }
  // Built by hand because modern_ is still false, so RequestParams would leave "_meta" out.
  const std::string params = R"({"_meta":)" + client_meta_ + "}";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto got = Send(ctx, "server/discover", params);
    if (!got.ok()) {
      // Only the first refusal earns a retry. A second one breaks out to the legacy handshake, so
      // the loop cannot go on.
      if (attempt == 1 && OffersModernAfterRefusal(got.error())) continue;
      break;
    }
    auto v = Value::Parse(got->raw.empty() ? "null" : got->raw);
    if (!v.ok()) break;
    auto disc = DecodeDiscoverResult(*v);
    if (!disc.ok() || !ListsVersion(disc->supported_versions, kModernProtocolVersion)) break;
    // The discovery is recast as an initialize result, so callers read the same record whichever
    // handshake ran.
    InitializeResult init;
    init.meta = disc->meta;
    init.protocol_version = std::string(kModernProtocolVersion);
    init.capabilities = disc->capabilities;
    init.instructions = disc->instructions;
    if (disc->meta) {
      if (const Value* info = disc->meta->Find(kMetaServerInfo); info && !info->is_null()) {
        // Server info that does not decode leaves server_info unset and does not fail the
        // handshake.
        if (auto impl = DecodeImplementation(*info); impl.ok()) init.server_info = std::move(*impl);
      }
    }
    init_ = std::move(init);
    // From here on RequestParams puts "_meta" into each request it builds.
    modern_ = true;
    return {};
  }
  return Initialize(ctx, client, kLegacyProtocolVersion);
}

base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& ctx, Client& client, Transport& transport,
                                                     std::string_view version) {
  BASE_TRY(std::shared_ptr<Connection> conn, transport.Connect(ctx));
  if (!conn) return base::NewError("mcp: transport returned no connection");
  auto session = std::make_shared<ClientSession>(ClientSession::Private{}, std::move(conn));
  // The session stores this handler, so capturing a shared_ptr would form a cycle and the session
  // would never be destroyed.
  std::weak_ptr<ClientSession> weak = session;
  session->handler_ = client.Chain([weak](const base::Context& c, const std::string& method,
                                          const OutgoingRequest& req) -> base::Result<MethodResult> {
    auto s = weak.lock();
    if (!s) return ErrConnectionClosed;
    return s->SendNow(c, method, req);
  });
  // handler_ is in place by now, as Handshake sends through it. On failure, Close also waits for
  // the reader to end.
  if (base::Error err = session->Handshake(ctx, client, version)) {
    (void)session->Close();
    return err;
  }
  return session;
}

base::Result<ListToolsResult> ClientSession::ListTools(const base::Context& ctx, const ListToolsParams& params) {
  std::string members;
  if (params.cursor) {
    members = R"("cursor":)";
    jt::AppendString(members, *params.cursor);
  }
  BASE_TRY(MethodResult got, Send(ctx, "tools/list", RequestParams(members)));
  BASE_TRY(Value v, Value::Parse(got.raw.empty() ? "null" : got.raw));
  if (v.is_null()) return ErrNullResult;
  return DecodeListToolsResult(v);
}

base::Result<CallToolResult> ClientSession::CallTool(const base::Context& ctx, const CallToolParams& params) {
  std::string members = R"("name":)";
  jt::AppendString(members, params.name);
  if (!params.arguments.empty()) {
    members += R"(,"arguments":)";
    // A failure here returns before anything is sent.
    BASE_RETURN_IF_ERROR(jt::AppendCompact(members, params.arguments));
  }
  std::string body;
  if (params.meta.empty()) {
    body = RequestParams(members);
  } else {
    // The caller's members follow the session's own reserved ones.
    std::string caller;
    BASE_RETURN_IF_ERROR(jt::AppendCompact(caller, params.meta));
    std::string meta = modern_ ? client_meta_ : std::string();
    if (meta.empty()) {
      meta = std::move(caller);
    } else if (caller.size() > 2) {
      meta.pop_back();
      meta += ',';
      meta.append(caller, 1);
    }
    // The comma is unconditional because members holds at least the name.
    body = R"({"_meta":)" + meta + "," + members + "}";
  }
  BASE_TRY(MethodResult got, Send(ctx, "tools/call", std::move(body)));
  return DecodeCallToolResult(got.raw.empty() ? "null" : got.raw);
}

// Only success or failure counts; the content of the answer is ignored.
base::Error ClientSession::Ping(const base::Context& ctx) {
  BASE_TRY(MethodResult got, Send(ctx, "ping", RequestParams("")));
  (void)got;
  return {};
}

}  // namespace orveldaemon::mcp::sdk
