// The stdio MCP backend and its connections.
#include "orvel-daemon/internal/plugin/stdio_backend.h"

#include <set>

#include "base/jsontoken.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/plugin/sandbox_start.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "platform/process/process.h"

namespace orveldaemon::plugin {

namespace {

namespace jt = base::jsontoken;
namespace protocol = mcp::protocol;

// Wraps ErrInvalidRequest, so every decoding failure in the helpers below reaches the caller as
// one and the same error, whatever member caused it.
base::Error InvalidParams() { return base::Errorf("{}: invalid MCP params", ErrInvalidRequest); }

base::Result<protocol::Meta> DecodeMeta(std::string_view raw) {
  protocol::Meta meta;
  // The comparison is on raw JSON text: a null gives empty metadata, while the string "null" would
  // arrive with its quotes and be refused below.
  if (raw == "null") return meta;
  // With the last argument false, malformed text gives a discarded value instead of an exception,
  // and the object test below then refuses it.
  base::ordered_json j = base::ordered_json::parse(raw, nullptr, false);
  if (!j.is_object()) return InvalidParams();
  for (auto& [k, v] : j.items()) meta.emplace(k, v);
  return meta;
}

// Separates null (nullopt) from a string, even an empty one; any other JSON kind is invalid.
// Callers decide what nullopt means: a tool name becomes "", a cursor stays absent.
base::Result<std::optional<std::string>> DecodeOptString(std::string_view raw) {
  if (raw == "null") return std::optional<std::string>();
  jt::Reader r(raw);
  auto t = r.Next();
  if (!t.ok() || t->kind != jt::Kind::kString) return InvalidParams();
  return std::optional<std::string>(t->str);
}

// Walks the members of params (empty: "{}"; null: no members); anything
// but an object, or a member of the wrong type, is invalid.
template <class Fn>
base::Error ForEachMember(std::string_view params, Fn fn) {
  if (params.find_first_not_of(" \t\r\n") == std::string_view::npos) params = "{}";
  jt::Reader r(params);
  auto first = r.Next();
  if (!first.ok()) return InvalidParams();
  // A bare null counts as no members, but only when nothing follows it: "null" succeeds and "null
  // 1" is invalid.
  if (first->kind == jt::Kind::kNull) return r.Finish() ? InvalidParams() : base::Error();
  if (first->kind != jt::Kind::kBeginObject) return InvalidParams();
  while (r.More()) {
    auto key = r.Next();
    if (!key.ok()) return InvalidParams();
    auto value = r.ReadValue();
    if (!value.ok()) return InvalidParams();
    // The callback's own error is replaced, so a nested failure looks the same as a malformed
    // document.
    if (base::Error err = fn(key->str, *value)) return InvalidParams();
  }
  // Takes the closing brace and then requires the end of the text, so "{} x" is refused although
  // its object is well formed. Members before a late fault have already been passed to fn, which
  // is why callers drop their partly filled params on error.
  if (!r.Next().ok() || r.Finish()) return InvalidParams();
  return {};
}

base::Result<protocol::CallToolParams> DecodeCallParams(std::string_view params) {
  protocol::CallToolParams p;
  base::Error err = ForEachMember(params, [&](const std::string& k, std::string_view v) -> base::Error {
    if (k == "_meta") {
      BASE_TRY(p.meta, DecodeMeta(v));
    } else if (k == "name") {
      BASE_TRY(auto s, DecodeOptString(v));
      p.name = s.value_or("");
    } else if (k == "arguments") {
      // Arguments stay raw JSON text and are not parsed further here; null becomes the empty
      // string, the same as leaving the member out.
      p.arguments = v == "null" ? "" : std::string(v);
    } else if (k == "inputResponses") {
      if (v == "null") return {};
      // Each response is kept as raw JSON under its key. A repeated key overwrites the earlier
      // one, so the last wins.
      return ForEachMember(v, [&](const std::string& rk, std::string_view rv) -> base::Error {
        p.input_responses[rk] = std::string(rv);
        return {};
      });
    } else if (k == "requestState") {
      BASE_TRY(auto s, DecodeOptString(v));
      // The decoding only checks the type. What is stored is the raw text v, quotes and escapes
      // included, so "abc" is kept as five characters; null leaves the field unset.
      if (s) p.request_state = std::string(v);
    }
    // Unknown members are accepted and ignored.
    return {};
  });
  if (err) return err;
  return p;
}

base::Result<protocol::ListToolsParams> DecodeListParams(std::string_view params) {
  protocol::ListToolsParams p;
  base::Error err = ForEachMember(params, [&](const std::string& k, std::string_view v) -> base::Error {
    if (k == "_meta") {
      BASE_TRY(p.meta, DecodeMeta(v));
    } else if (k == "cursor") {
      BASE_TRY(p.cursor, DecodeOptString(v));
    }
    return {};
  });
  if (err) return err;
  return p;
}

// An unsuccessful end as an error ("exit status N", "signal: KILL"); nil
// for a clean exit.
base::Error ExitDetails(const subprocess::ExitStatus& status) {
  // Packs the status in the POSIX wait layout: signal in the low seven bits, exit code in the next
  // byte. Signal 9 gives 9, and exit code 3 gives 3 << 8 = 768. The signal is tested first, so it
  // wins if both are set.
  if (status.signal != 0) return base::MakeError<platform::process::ExitStatusError>(status.signal & 0x7f, base::Error());
  if (status.code > 0) return base::MakeError<platform::process::ExitStatusError>((status.code & 0xff) << 8, base::Error());
  return {};
}

class StdioConnection final : public Connection, public std::enable_shared_from_this<StdioConnection> {
 public:
  explicit StdioConnection(base::Duration refresh_timeout) : refresh_timeout_(refresh_timeout) {
    // Built on the background context, not on the context given to Start, so later reloads don't
    // end with the start request; Close is what cancels it.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ctx_ = ctx;
    life_cancel_ = cancel;
  }

  // Must run before StartBackground and LoadTools, since both use process_ without a lock.
  void Attach(std::shared_ptr<mcp::Manager> manager, std::shared_ptr<mcp::Process> process) {
    manager_ = std::move(manager);
    process_ = std::move(process);
  }

  void OnNotification(const std::string& method) {
    // Every notification marks activity, whatever its method. Nothing here touches process_, so a
    // notification that arrives before Attach is harmless, and its refresh mark waits for the
    // background task.
    events_->Mark();
    if (method == "notifications/tools/list_changed") {
      {
        std::lock_guard lock(mu_);
        refresh_ = true;
      }
      cv_.notify_all();
    }
  }

  void StartBackground() {
    // Both tasks hold a shared pointer, so the connection outlives them; the object must therefore
    // already be owned by a shared_ptr.
    auto self = shared_from_this();
    // Translates the process's done signal into the background task's wait.
    base::GoRecovering(
        [self] {
          // An error means life_ctx_ was cancelled by Close, so this task leaves without reporting
          // an exit.
          if (self->process_->Done().Wait(self->life_ctx_)) return;
          {
            std::lock_guard lock(self->mu_);
            self->exited_ = true;
          }
          self->cv_.notify_all();
        },
        [](const base::PanicInfo&) {});
    // The recovery handler also ends the background state, as otherwise Close would wait forever
    // on background_ended_ after a panic.
    base::GoRecovering([self] { self->Background(); }, [self](const base::PanicInfo&) { self->EndBackground(); });
  }

  // Follows the cursors page by page into a local list and swaps it in only after the last page,
  // so a failure at any point leaves tools_ untouched. The lock covers just the swap, so Tools()
  // isn't held up by a slow server.
  base::Error LoadTools(const base::Context& ctx) {
    std::vector<ToolSummary> tools;
    std::set<std::string> seen;
    protocol::ListToolsParams params;
    for (;;) {
      auto page = process_->Session()->ListToolsPage(ctx, params.cursor ? &params : nullptr);
      if (!page.ok()) return page.error();
      for (const auto& t : page->tools.value_or(std::vector<protocol::Tool>{})) tools.push_back({t.name, t.description});
      if (!page->next_cursor) break;
      // A server that repeats a cursor would keep this loop running forever. With next cursors
      // "a", "b", "a", the third insert fails and the load ends with an error.
      if (!seen.insert(*page->next_cursor).second) return base::NewError("plugin: tools/list returned a repeated cursor");
      params.cursor = page->next_cursor;
    }
    std::lock_guard lock(tools_mu_);
    tools_ = std::move(tools);
    return {};
  }

  std::shared_ptr<ConnectionEvents> Events() override { return events_; }

  std::vector<ToolSummary> Tools() override {
    std::lock_guard lock(tools_mu_);
    return tools_;
  }

  // Params are decoded only for the two tools methods; bad ones return early as an error, without
  // reaching the server. A JSON-RPC error from the server comes back as a successful result
  // holding a MessageError.
  base::Result<MessageResult> Message(const base::Context& ctx, std::string_view method,
                                      std::string_view params) override {
    const auto& session = process_->Session();
    base::Result<std::string> out = base::NewError("plugin: no result");
    if (method == "ping") {
      base::Error err = session->Ping(ctx);
      out = err ? base::Result<std::string>(err) : base::Result<std::string>(std::string("{}"));
    } else if (method == "initialize") {
      out = protocol::EncodeInitializeResult(session->initialize_result());
    } else if (method == "tools/call") {
      BASE_TRY(auto p, DecodeCallParams(params));
      auto r = session->CallToolWithParams(ctx, &p);
      out = r.ok() ? base::Result<std::string>(protocol::EncodeCallToolResult(*r)) : base::Result<std::string>(r.error());
    } else if (method == "tools/list") {
      BASE_TRY(auto p, DecodeListParams(params));
      auto r = session->ListToolsPage(ctx, &p);
      out = r.ok() ? base::Result<std::string>(protocol::EncodeListToolsResult(*r)) : base::Result<std::string>(r.error());
    } else {
      return ErrUnsupportedMethod;
    }
    if (!out.ok()) {
      // The engine's own closing errors are wire-typed too, but they mean
      // the connection is gone: a failure, never a server answer.
      if (base::Is(out.error(), jsonrpc2::ErrClientClosing) || base::Is(out.error(), jsonrpc2::ErrServerClosing)) {
        return out.error();
      }
      if (const auto* wire = base::As<jsonrpc2::WireError>(out.error())) {
        MessageError e{wire->code(), wire->message(), std::nullopt};
        // Empty data stays nullopt, so the caller can tell that the server sent none.
        if (!wire->data().empty()) e.data = wire->data();
        return MessageResult{std::nullopt, std::move(e)};
      }
      return out.error();
    }
    return MessageResult{std::move(*out), std::nullopt};
  }

  base::Error Close(const base::Context& ctx) override {
    // Runs the shutdown once. Concurrent callers block until it ends, and every caller gets the
    // same stored error; the ctx of later calls has no effect.
    std::call_once(close_once_, [&] {
      std::vector<base::Error> errs;
      if (process_) {
        errs.push_back(process_->Close(ctx));
        errs.push_back(process_->Wait(base::Context::Background()).second);
      }
      if (manager_) errs.push_back(manager_->Close());
      // Cancelling stops a tool reload in progress and releases the task waiting for the process's
      // end; without it the wait below could last for the whole refresh timeout.
      life_cancel_();
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
      // Not limited by ctx. The background task fires this signal as its last step, so Close must
      // not be called from that task.
      if (background_started_) (void)background_ended_.Wait(base::Context::Background());
      close_err_ = base::Join(std::move(errs));
    });
    return close_err_;
  }

  // Tells Close whether there is a background task to wait for; set it before StartBackground.
  bool background_started_ = false;

 private:
  void Background() {
    for (;;) {
      bool refresh = false;
      {
        std::unique_lock lock(mu_);
        // The flags are tested under mu_, so a mark set before this task began to wait isn't lost.
        cv_.wait(lock, [&] { return closed_ || exited_ || refresh_; });
        // Closing is tested first, then exit, then refresh: a closed connection reports no exit
        // from here, and an ended process gets no reload.
        if (closed_) break;
        if (exited_) {
          // Released before calling out, so notifications and Close can still take mu_ meanwhile.
          lock.unlock();
          auto [status, err] = process_->Wait(base::Context::Background());
          events_->Exit(err ? err : ExitDetails(status));
          break;
        }
        refresh = refresh_;
        // Cleared before the reload starts, so a change announced during it sets the mark again.
        // Three notifications in that time lead to one further reload.
        refresh_ = false;
      }
      if (refresh) {
        auto [ctx, cancel] = base::WithTimeout(life_ctx_, refresh_timeout_);
        (void)LoadTools(ctx);  // a failed reload keeps the previous list
        cancel();
      }
    }
    EndBackground();
  }

  void EndBackground() {
    // Reached on the normal end and after a panic alike. The event queues are closed before the
    // signal fires, so once Close returns they are already closed.
    events_->CloseDone();
    events_->CloseActivity();
    background_ended_.Fire();
  }

  const base::Duration refresh_timeout_;
  std::shared_ptr<mcp::Manager> manager_;
  std::shared_ptr<mcp::Process> process_;
  std::shared_ptr<ConnectionEvents> events_ = std::make_shared<ConnectionEvents>();
  std::mutex tools_mu_;
  std::vector<ToolSummary> tools_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool refresh_ = false, exited_ = false, closed_ = false;  // under mu_
  base::Context life_ctx_ = base::Context::Background();
  base::CancelFunc life_cancel_;
  base::DoneSignal background_ended_;
  std::once_flag close_once_;
  base::Error close_err_;
};

}  // namespace

base::Result<std::shared_ptr<StdioBackend>> StdioBackend::New(StdioBackendOptions o) {
  if (o.client_info.name.empty() || o.client_info.version.empty()) {
    return base::NewError("plugin: backend client name and version are required");
  }
  if (o.probe_timeout.count() < 0) return base::NewError("plugin: backend probe timeout must not be negative");
  // Zero and negative values both select the default, unlike the probe timeout, where zero is
  // passed on and a negative value is refused.
  if (o.refresh_timeout.count() <= 0) o.refresh_timeout = kToolRefreshTimeout;
  if (o.start_cleanup_timeout.count() <= 0) o.start_cleanup_timeout = kStartCleanupTimeout;
  // Options are values: the icon lists are copied with them.
  return std::shared_ptr<StdioBackend>(new StdioBackend(std::move(o)));
}

base::Result<std::shared_ptr<Connection>> StdioBackend::Start(const base::Context& ctx, const InstanceKey&,
                                                              const StdioLaunch& launch) {
  BASE_TRY(std::shared_ptr<mcp::Manager> manager,
           mcp::Manager::New({options_.client_info, options_.probe_timeout}));
  auto conn = std::make_shared<StdioConnection>(options_.refresh_timeout);
  auto spec = launch.MCPSpec("plugin");
  if (!spec.ok()) {
    (void)manager->Close();
    return spec.error();
  }
  spec->stderr_file = options_.stderr_file;
  // A weak pointer keeps the callback from owning the connection, which itself owns the process;
  // notifications after its destruction are dropped.
  std::weak_ptr<StdioConnection> weak = conn;
  spec->on_notification = [weak](const std::string& method) {
    if (auto c = weak.lock()) c->OnNotification(method);
  };
  // Makes the manager launch the child through the sandbox, under this launch's policy, in place
  // of its ordinary start.
  spec->start_process = SandboxStarter(launch.SandboxPolicy());
  auto process = manager->Start(ctx, *spec);
  if (!process.ok()) {
    (void)manager->Close();
    return process.error();
  }
  conn->Attach(manager, *process);
  // From here on conn->Close covers the process, the manager and the background task; the earlier
  // failure paths had only the manager to close.
  conn->background_started_ = true;
  conn->StartBackground();
  if (base::Error err = conn->LoadTools(ctx)) {
    // Loading may have failed because ctx ended, so the cleanup drops its cancellation and gets a
    // time limit of its own.
    auto [close_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), options_.start_cleanup_timeout);
    (void)conn->Close(close_ctx);
    cancel();
    return err;
  }
  return std::shared_ptr<Connection>(conn);
}

}  // namespace orveldaemon::plugin
