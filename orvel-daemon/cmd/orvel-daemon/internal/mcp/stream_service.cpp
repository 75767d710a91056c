/*
 * Carries MCP streams between dispatcher requests and a StreamOwner, and sends the owner's events
 * back through the connection that opened each stream. An open reserves a Route in the service
 * table and in its Generation, prepares the plugin launch, then asks the owner to open it; frames
 * go down through the owner, and its messages come back through the sink to SendEvent. The tables
 * and the state flags are guarded by mu_, event numbering by a mutex per route. An open finishing
 * and a close being requested may come in either order, and FinishOpen and StartCleanupLocked
 * settle that race. A generation must be attached before its requests are accepted.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/stream_service.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/io.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/mcp/protocol/protocol.h"
#include "orvel-daemon/internal/messagechannel/route.h"
#include "orvel-daemon/internal/plugin/stdio_backend.h"
#include "platform/process/process.h"

namespace orveldaemon::mcpservice {

using namespace internal;
using Value = dispatch::Value;

// One attached connection and the streams opened on it. The mutable fields are guarded by the
// service's mu_. It points at its routes and they point back, so the cycle has to be broken by
// removing routes or by the service's destructor.
struct StreamService::Generation {
  std::string source;
  std::shared_ptr<dispatch::Sender> sender;
  std::function<void()> retire;
  // Keeps the retire callback to one run, however often RetireLocked is reached.
  bool retire_started = false;
  // Ids used on this generation, including ones whose stream has ended and ones that were only
  // named in a close. Entries are not removed, which is what makes an id single-use and the size a
  // lifetime count.
  std::set<std::string> seen;
  std::map<std::string, std::shared_ptr<Route>> streams;
  // Set on both retire and detach; from then on RequestGeneration refuses requests from this
  // source.
  bool retired = false;
  // Set by DetachGeneration alone. It permits finished routes to be dropped, while a generation
  // that is merely retired keeps them until its detach.
  bool detached = false;
};

// State of one stream from the reservation of its id to its removal. Flags are guarded by the
// service's mu_ unless marked otherwise; the background tasks hold the route by shared_ptr, so it
// can outlive its table entries.
struct StreamService::Route {
  std::shared_ptr<Generation> gen;
  std::string stream_id;
  messagechannel::ReturnRoute return_route;
  // Present only while the open is running; FinishOpen resets it, so later closers have nothing to
  // cancel.
  std::optional<base::CancelFunc> open_cancel;
  // Fires once the outcome of the open is recorded, success or not. WaitCleanup and Close wait on
  // it before they rely on the stream being settled.
  base::OneShot open_done;
  bool open_finished = false;
  // True once the owner has opened the stream. It stays true through cleanup, so it means that
  // there is something to close, not that frames are still accepted.
  bool active = false;
  bool closing = false;
  // Cleanup has been started; cleanup_finished says that its result has been stored.
  bool cleanup = false;
  base::OneShot cleanup_done;
  bool cleanup_finished = false;
  base::Error cleanup_err;
  // The events of this stream, one at a time.
  std::mutex send_mu;
  uint64_t next_seq = 0;  // under send_mu
  bool terminal = false;  // under send_mu
};

namespace {

constexpr int64_t kMaxPluginPathBytes = 65536;

class ManagerOwner final : public StreamOwner {
 public:
  explicit ManagerOwner(std::shared_ptr<plugin::ClientStreamManager> m) : m_(std::move(m)) {}
  base::Error Close(const base::Context& ctx) override { return m_->Close(ctx); }
  base::Error CloseStream(const base::Context& ctx, const std::string& id) override { return m_->CloseStream(ctx, id); }
  base::Result<bool> Open(const base::Context& ctx, const std::string& id, const plugin::StdioLaunch& launch,
                          const plugin::StreamOpenOptions& options) override {
    return m_->OpenShared(ctx, id, launch, options);
  }
  base::Error WriteMessage(const base::Context& ctx, const std::string& id, const jsonrpc2::Message& msg) override {
    return m_->WriteMessage(ctx, id, msg);
  }

 private:
  std::shared_ptr<plugin::ClientStreamManager> m_;
};

// The owner's sink, holding the service weakly (the service holds the
// owner).
class ServiceSink final : public plugin::StreamSink {
 public:
  explicit ServiceSink(std::weak_ptr<StreamService> s) : s_(std::move(s)) {}
  base::Error SendMessage(const base::Context& ctx, const std::string& id, const jsonrpc2::Message& msg) override {
    auto s = s_.lock();
    // A service that is gone looks to the owner like an unknown stream. While the call runs, the
    // locked pointer keeps the service alive.
    if (!s) return plugin::ErrStreamNotFound;
    return s->SendMessage(ctx, id, msg);
  }
  base::Error SendTerminal(const base::Context& ctx, const std::string& id, const base::Error& cause) override {
    auto s = s_.lock();
    if (!s) return plugin::ErrStreamNotFound;
    return s->SendTerminal(ctx, id, cause);
  }

 private:
  std::weak_ptr<StreamService> s_;
};

base::Error Invalid() { return WireError("invalid_message", "MCP message is invalid"); }
base::Error NotFound() { return WireError("stream_not_found", "MCP stream was not found"); }

// Lengths are counted in bytes, not characters, so a multi-byte id reaches the limit sooner.
bool WithinID(const std::string& s) { return !s.empty() && s.size() <= kMaxIDBytes; }

// Checks the parameters of an open and converts its two timeouts. The outputs are written only
// after every check has passed, so on error the caller's values are unchanged. An empty sessionId
// is accepted, unlike the five fields in the table.
base::Error ValidateOpen(const daemonprotocol::MCPOpenParams& p, base::Duration* startup, base::Duration* idle) {
  struct Field {
    const char* name;
    const std::string& value;
    size_t limit;
  };
  const Field fields[] = {{"targetDeviceId", p.target_device_id, kMaxIDBytes},
                          {"streamId", p.stream_id, kMaxIDBytes},
                          {"plugin.pluginRoot", p.plugin.plugin_root, static_cast<size_t>(kMaxPluginPathBytes)},
                          {"plugin.pluginData", p.plugin.plugin_data, static_cast<size_t>(kMaxPluginPathBytes)},
                          {"plugin.serverName", p.plugin.server_name, kMaxIDBytes}};
  for (const Field& f : fields) {
    if (f.value.empty() || f.value.size() > f.limit) {
      return base::NewError(fmt::format("open params: {} must be non-empty and at most {} bytes", f.name, f.limit));
    }
  }
  auto [s, s_ok] = p.StartupTimeout();
  if (!s_ok) return base::NewError("open params: startupTimeoutSeconds out of range");
  auto [i, i_ok] = p.IdleTimeout();
  if (!i_ok) return base::NewError("open params: idleTimeoutSeconds out of range");
  if (p.session_id.size() > kMaxIDBytes) {
    return base::NewError(fmt::format("open params: sessionId must be at most {} bytes", kMaxIDBytes));
  }
  *startup = s;
  *idle = i;
  return {};
}

base::Error MapOpenError(const base::Error& err) {
  // Running out of startup time, or being cancelled, is reported as a failed server start; other
  // errors keep the general stream mapping.
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) {
    return WireError("server_start_failed", ErrorDetail(err, "server_start_failed"));
  }
  return StreamWireError(err);
}

}  // namespace

std::shared_ptr<StreamOwner> OwnerOf(std::shared_ptr<plugin::ClientStreamManager> manager) {
  return std::make_shared<ManagerOwner>(std::move(manager));
}

base::Result<jsonrpc2::Message> DecodeMCPMessage(std::string_view bytes) {
  if (bytes.empty()) return jsonrpc2line::ErrInvalidLine;
  if (bytes.size() > static_cast<size_t>(kMaxStreamMessageBytes)) return jsonrpc2line::ErrLineTooLong;
  // The framer reads line by line, so an inner line break would split the input and only the first
  // part would be read. A trailing newline is refused too: "{}" passes, "{}\n" does not, because
  // the terminator is added below.
  if (bytes.find_first_of("\r\n") != std::string_view::npos) return jsonrpc2line::ErrInvalidLine;
  auto in = std::make_shared<base::StringByteReader>(std::string(bytes) + "\n");
  auto reader = mcp::protocol::StdioProxyFramer(kMaxStreamMessageBytes)->NewReader(in);
  return reader->Read(base::Context::Background());
}

// --- construction ---

StreamService::StreamService(StreamServiceOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::SystemClock()) {
  // Empty hooks are filled in here so the rest of the class can call them without testing them
  // first.
  if (!options_.filesystem_mode) options_.filesystem_mode = [](const std::string&) { return 1; };
  if (!options_.host_env) options_.host_env = [] { return platform::process::Environ(); };
  if (!options_.load_package) options_.load_package = DefaultPackageLoader();
  home_dir_ = CleanHomeDir(options_.home_dir);
}

std::shared_ptr<StreamService> StreamService::New(StreamServiceOptions options) {
  // The constructor is private so that a shared_ptr owns each service; weak_from_this, used by the
  // sink, the handlers and the cleanup tasks, depends on that.
  return std::shared_ptr<StreamService>(new StreamService(std::move(options)));
}

// Breaks the route and generation cycle, which would otherwise keep both alive. The second loop is
// needed because a detached generation has left generations_ while its routes may still be in
// streams_.
StreamService::~StreamService() {
  // Routes and their generations point at each other.
  for (auto& [_, gen] : generations_) gen->streams.clear();
  for (auto& [_, route] : streams_) {
    if (route->gen) route->gen->streams.clear();
  }
}

std::shared_ptr<plugin::StreamSink> StreamService::Sink() { return std::make_shared<ServiceSink>(weak_from_this()); }

base::Result<std::shared_ptr<StreamService>> StreamService::NewWithQuota(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                         FilesystemModeFunc filesystem_mode,
                                                                         HostEnvFunc host_env) {
  if (!quota) return base::NewError("mcp: plugin instance quota is required");
  StreamServiceOptions o;
  o.filesystem_mode = std::move(filesystem_mode);
  o.host_env = std::move(host_env);
  // Service and manager need each other: the manager takes the service's sink at construction, so
  // the service is made first without an owner and receives it below, before the caller sees it.
  auto service = New(std::move(o));
  plugin::StdioBackendOptions bo;
  bo.client_info.name = "orvel-daemon";
  bo.client_info.version = "1";
  BASE_TRY(std::shared_ptr<plugin::StdioBackend> backend, plugin::StdioBackend::New(std::move(bo)));
  plugin::ClientStreamManagerOptions mo;
  mo.backend = backend;
  mo.sink = service->Sink();
  mo.quota = std::move(quota);
  mo.max_message_bytes = kMaxStreamMessageBytes;
  BASE_TRY(std::shared_ptr<plugin::ClientStreamManager> manager, plugin::ClientStreamManager::New(std::move(mo)));
  service->options_.owner = OwnerOf(std::move(manager));
  return service;
}

base::Error StreamService::Register(dispatch::Dispatcher* d) {
  if (!d) return base::NewError("mcp: nil dispatcher");
  // Handlers hold the service weakly, so registering does not keep it alive. A request that
  // arrives after its destruction gets an error.
  std::weak_ptr<StreamService> weak = weak_from_this();
  auto bind = [weak](auto method) {
    return [weak, method](const base::Context& ctx, const dispatch::Message& m) -> base::Result<Value> {
      auto self = weak.lock();
      if (!self) return base::NewError("mcp: nil service");
      return ((*self).*method)(ctx, m);
    };
  };
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPOpen), bind(&StreamService::Open), {});
  dispatch::ExtensionOptions frame_opts;
  // The frames of one stream reach the server in the order they came.
  frame_opts.order_key = [](const std::string& source, const dispatch::Message& m) -> std::optional<std::string> {
    auto p = m.find("params");
    if (p == m.end() || p->second.kind() != Value::Kind::kObject) return std::nullopt;
    auto id = p->second.members().find("streamId");
    if (id == p->second.members().end() || id->second.kind() != Value::Kind::kString) return std::nullopt;
    // The zero byte separates the two parts, so source "a" with id "bc" and source "ab" with id
    // "c" get different keys. Frames without a string streamId get no key here and are left for
    // Frame to reject.
    return source + std::string(1, '\0') + id->second.text();
  };
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPFrame), bind(&StreamService::Frame), frame_opts);
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPClose), bind(&StreamService::CloseRequest), {});
  return {};
}

size_t StreamService::RouteCount() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// --- generations ---

base::Error StreamService::AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                                            std::function<void()> retire) {
  // All three parts are required because later code calls the sender and retire without checking
  // them.
  if (source.empty() || !sender || !retire) return base::NewError("mcp: invalid connection generation");
  std::lock_guard lock(mu_);
  if (closed_) return plugin::ErrStreamManagerClosed;
  if (generations_.count(source)) return base::NewError("mcp: connection generation is already attached");
  auto gen = std::make_shared<Generation>();
  gen->source = source;
  gen->sender = std::move(sender);
  gen->retire = std::move(retire);
  generations_[source] = gen;
  return {};
}

// Marks the generation as ended, cancels opens in progress and starts cleanup of active streams.
// Running it again, as when a retired generation is later detached, is harmless: cleanup starts
// once per route. Requires mu_.
void StreamService::StopGenerationLocked(const std::shared_ptr<Generation>& gen) {
  gen->retired = true;
  for (auto& [_, route] : gen->streams) {
    route->closing = true;
    if (route->open_cancel) (*route->open_cancel)();
    // After the service's close the owner's close covers every stream.
    if (!closed_) StartCleanupLocked(route);
  }
}

void StreamService::RetireLocked(const std::shared_ptr<Generation>& gen) {
  StopGenerationLocked(gen);
  if (gen->retire_started) return;
  gen->retire_started = true;
  // The callback runs as its own task because mu_ is held here. Called inline, a callback that
  // came back into DetachGeneration would block on the same mutex.
  base::GoRecovering([retire = gen->retire] { retire(); },
                     [](const base::PanicInfo& crash) {
                       logging::Log("error", "MCP stream generation retire crashed", {{"stack", crash.stack}});
                     });
}

// Ends the generation and waits for its streams. An unknown source counts as success, so a second
// detach is a no-op. If ctx ends first, the remaining routes are dropped later, when their open or
// cleanup finishes.
base::Error StreamService::DetachGeneration(const base::Context& ctx, const std::string& source) {
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(mu_);
    auto it = generations_.find(source);
    if (it == generations_.end()) return {};
    std::shared_ptr<Generation> gen = it->second;
    generations_.erase(it);
    gen->detached = true;
    StopGenerationLocked(gen);
    // Collected under the lock because routes may leave gen->streams while the waits below run
    // without it.
    for (auto& [_, route] : gen->streams) routes.push_back(route);
  }
  std::vector<base::Error> errs;
  for (auto& route : routes) errs.push_back(WaitCleanup(ctx, route));
  std::lock_guard lock(mu_);
  for (auto& route : routes) DropIfDetachedLocked(route);
  return base::Join(std::move(errs));
}

base::Error StreamService::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(mu_);
    // Set before the owner is closed so that no new stream can be reserved, and so that FinishOpen
    // leaves late streams to the owner instead of starting a separate cleanup.
    closed_ = true;
    for (auto& [_, route] : streams_) {
      route->closing = true;
      if (route->open_cancel) (*route->open_cancel)();
      routes.push_back(route);
    }
  }
  base::Error owner_err = options_.owner ? options_.owner->Close(ctx) : base::Error();
  // Opens were cancelled above but may still be unwinding. The wait ends at the first failure,
  // joined with the owner's error so neither is lost.
  for (auto& route : routes) {
    if (base::Error err = route->open_done.Wait(ctx)) return base::Join({owner_err, err});
  }
  return owner_err;
}

// --- routes ---

void StreamService::RemoveLocked(const std::shared_ptr<Route>& route) {
  // Compares the route as well as the id: a later route may have taken the same id, and removing
  // an old one must not erase its successor.
  if (auto it = streams_.find(route->stream_id); it != streams_.end() && it->second == route) streams_.erase(it);
  auto& own = route->gen->streams;
  if (auto it = own.find(route->stream_id); it != own.end() && it->second == route) own.erase(it);
}

// Drops a detached route once nothing is pending. A route whose open failed qualifies as soon as
// the open has finished; an active one must also have its cleanup result stored. Dropping earlier
// would free the id while the owner still holds the old stream. Requires mu_.
void StreamService::DropIfDetachedLocked(const std::shared_ptr<Route>& route) {
  if (!route->gen->detached || !route->open_finished) return;
  if (route->active && !route->cleanup_finished) return;
  RemoveLocked(route);
}

void StreamService::StartCleanupLocked(const std::shared_ptr<Route>& route) {
  // Does nothing before the open has succeeded. A close that arrives during an open therefore only
  // sets closing, and FinishOpen calls this again once active is known.
  if (!route->active || route->cleanup) return;
  route->cleanup = true;
  std::weak_ptr<StreamService> weak = weak_from_this();
  auto owner = options_.owner;
  base::GoRecovering(
      [weak, owner, route] {
        // Uses the background context so that a caller who gives up waiting does not abort the
        // cleanup. No lock is held during the owner call.
        base::Error err = owner->CloseStream(base::Context::Background(), route->stream_id);
        auto self = weak.lock();
        if (self) {
          std::lock_guard lock(self->mu_);
          route->cleanup_err = err;
          route->cleanup_finished = true;
          self->DropIfDetachedLocked(route);
        } else {
          route->cleanup_err = err;
          route->cleanup_finished = true;
        }
        // Fired after the result is stored, since WaitCleanup reads cleanup_err as soon as it
        // wakes.
        route->cleanup_done.Fire();
      },
      [route](const base::PanicInfo& crash) {
        logging::Log("error", "MCP stream cleanup crashed", {{"stack", crash.stack}});
        // Waiters are released after a crash too; otherwise a close or detach could wait until its
        // context ended.
        route->cleanup_done.Fire();
      });
}

// Records the outcome of an open and returns whether the stream was asked to close meanwhile. If a
// close came while the owner was opening and the open still succeeded, cleanup starts here; a
// failed open just removes the route. Its id stays in seen, so the same generation cannot retry
// with it.
bool StreamService::FinishOpen(const std::shared_ptr<Route>& route, bool active) {
  bool closing;
  {
    std::lock_guard lock(mu_);
    route->active = active;
    route->open_cancel.reset();
    route->open_finished = true;
    closing = route->closing || route->gen->retired || closed_;
    if (active && closing && !closed_) StartCleanupLocked(route);
    if (!active) RemoveLocked(route);
  }
  route->open_done.Fire();
  return closing;
}

base::Error StreamService::WaitCleanup(const base::Context& ctx, const std::shared_ptr<Route>& route) {
  // Until the open has finished, active is not final, and an early look could miss a stream that
  // is about to need closing.
  if (base::Error err = route->open_done.Wait(ctx)) return err;
  {
    std::lock_guard lock(mu_);
    if (!route->active) return {};
    if (!closed_) StartCleanupLocked(route);
    // Without a started cleanup, as after the service's close, cleanup_done would not fire, so
    // there is nothing to wait for.
    if (!route->cleanup) return {};
  }
  if (base::Error err = route->cleanup_done.Wait(ctx)) return err;
  std::lock_guard lock(mu_);
  return route->cleanup_err;
}

base::Result<std::shared_ptr<StreamService::Generation>> StreamService::RequestGeneration(const base::Context& ctx) {
  auto source = dispatch::FrameSourceFromContext(ctx);
  std::lock_guard lock(mu_);
  if (source) {
    if (auto it = generations_.find(*source); it != generations_.end() && !it->second->retired) return it->second;
  }
  return WireError("stream_closed", "MCP stream is closed");
}

int StreamService::DecideMode(const std::string& root, const std::string& requested) const {
  return DecideFilesystemMode(options_.filesystem_mode, home_dir_, root, requested);
}

// --- mcp/open ---

base::Result<Value> StreamService::Open(const base::Context& ctx, const dispatch::Message& msg) {
  // Taken before decoding, so the startup limit covers the whole request: with a limit of 30
  // seconds, 2 spent on checks leave 28 for preparation and opening.
  const base::Time arrival = clock_.Now();
  if (!ValidOuterRequest(msg)) return Invalid();
  auto p = DecodeParams<daemonprotocol::MCPOpenParams>(msg);
  if (!p.ok()) return WireError("invalid_message", ErrorDetail(p.error(), "invalid_message"));
  base::Duration startup{0}, idle{0};
  if (base::Error err = ValidateOpen(*p, &startup, &idle)) {
    return WireError("invalid_message", ErrorDetail(err, "invalid_message"));
  }
  BASE_TRY(std::shared_ptr<Generation> gen, RequestGeneration(ctx));
  auto [deadline_ctx, cancel_deadline] = base::WithDeadline(ctx, arrival + startup, clock_);
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel_deadline};

  // Reserve the stream id.
  auto route = std::make_shared<Route>();
  base::Context open_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen->retired) return StreamWireError(plugin::ErrStreamManagerClosed);
    // The order of the checks decides the error: an id already used on this generation is closed,
    // while one held by another generation is a conflict. Both come before the limit check, so
    // repeating an old id does not retire the connection.
    if (gen->seen.count(p->stream_id)) return StreamWireError(plugin::ErrStreamClosed);
    if (streams_.count(p->stream_id)) return StreamWireError(plugin::ErrInstanceConflict);
    // With 4,096 ids recorded, the next new one ends the whole generation, including its running
    // streams.
    if (gen->seen.size() >= kMaxStreamIDsPerGeneration) {
      RetireLocked(gen);
      return StreamWireError(plugin::ErrTooManyInstances);
    }
    messagechannel::ReturnRoute rr{messagechannel::ReturnKind::kStreamReturn, p->stream_id};
    if (base::Error err = messagechannel::Validate(rr)) return StreamWireError(err);
    auto [octx, ocancel] = base::WithCancel(deadline_ctx);
    open_ctx = octx;
    route->gen = gen;
    route->stream_id = p->stream_id;
    route->return_route = rr;
    route->open_cancel = ocancel;
    gen->seen.insert(p->stream_id);
    gen->streams[p->stream_id] = route;
    // The route is visible before the owner opens the stream, so messages the server sends during
    // the open already find it.
    streams_[p->stream_id] = route;
  }

  const auto mode = static_cast<plugin::FSMode>(DecideMode(p->plugin.plugin_root, p->filesystem_mode));
  auto queue = StartPreparation(open_ctx, options_.load_package, p->plugin.plugin_root, p->plugin.plugin_data,
                                p->plugin.server_name, mode, options_.host_env());
  // A negative result means the context ended before the package was ready.
  if (base::WaitAny(open_ctx, {queue->ready}) < 0) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = route->closing;
    }
    base::Error cause = open_ctx.Err();
    std::weak_ptr<StreamService> weak = weak_from_this();
    // The preparation may still be running, so the route and its id stay reserved until it ends.
    // Only then does FinishOpen fire open_done, which makes a concurrent Close or detach wait for
    // it, while this request is answered at once.
    base::GoRecovering(
        [weak, queue, route] {
          (void)queue->ready.Wait(base::Context::Background());
          if (auto self = weak.lock()) (void)self->FinishOpen(route, false);
        },
        [](const base::PanicInfo&) {});
    if (closing) return StreamWireError(plugin::ErrStreamClosed);
    return MapOpenError(cause);
  }
  RequestService::Preparation prep = queue->Take();
  // The context may have ended just as the preparation became ready, so it is checked again before
  // the owner is asked to start anything.
  if (base::Error ended = open_ctx.Err(); ended || prep.err) {
    bool closing = FinishOpen(route, false);
    if (closing) return StreamWireError(plugin::ErrStreamClosed);
    return MapOpenError(ended ? ended : prep.err);
  }
  plugin::StreamOpenOptions opts;
  opts.inactivity_timeout = idle;
  opts.target_device_id = p->target_device_id;
  // Chooses the key for sharing an instance. Opens without a session use the plugin data path, so
  // two of them naming the same path carry the same key.
  if (!p->session_id.empty()) {
    opts.reuse_kind = "session";
    opts.reuse_id = p->session_id;
  } else {
    opts.reuse_kind = "plugin_data";
    opts.reuse_id = p->plugin.plugin_data;
  }
  auto opened = options_.owner->Open(open_ctx, p->stream_id, prep.launch, opts);
  // Runs before the result is examined, because waiters need open_done on failure as well. If
  // closing is returned for a successful open, the client gets a closed error and the stream is
  // being cleaned up.
  bool closing = FinishOpen(route, opened.ok());
  // Tested before closing so that a failed cleanup barrier is reported even when the client has
  // already asked to close.
  if (!opened.ok() && base::Is(opened.error(), mcp::ErrCleanupBarrierFailed)) return MapOpenError(opened.error());
  if (closing) return StreamWireError(plugin::ErrStreamClosed);
  if (!opened.ok()) return MapOpenError(opened.error());
  Value::Object result{{"streamId", Value::String(p->stream_id)}};
  // Present only when true; a missing field means the stream did not join a running instance.
  if (*opened) result["reused"] = Value::Bool(true);
  return Value::MakeObject(std::move(result));
}

// --- mcp/frame ---

base::Result<Value> StreamService::Frame(const base::Context& ctx, const dispatch::Message& msg) {
  if (!ValidOuterRequest(msg)) return Invalid();
  auto p = DecodeParams<daemonprotocol::MCPFrameParams>(msg);
  if (!p.ok()) return WireError("invalid_message", ErrorDetail(p.error(), "invalid_message"));
  if (!WithinID(p->target_device_id) || !WithinID(p->stream_id)) return Invalid();
  BASE_TRY(std::shared_ptr<Generation> gen, RequestGeneration(ctx));
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(p->stream_id);
    // A stream of another generation gets the same answer as a missing one, as does one still
    // opening or already closing. Clients must wait for the open's reply before sending frames.
    if (it == streams_.end() || it->second->gen != gen || !it->second->active || it->second->closing) return NotFound();
  }
  // Decoded after the lock is released, so a large message does not hold up other streams.
  auto message = DecodeMCPMessage(p->message.data);
  if (!message.ok()) return StreamWireError(message.error());
  if (base::Error err = options_.owner->WriteMessage(ctx, p->stream_id, *message)) return StreamWireError(err);
  return Value::MakeObject();
}

// --- mcp/close ---

base::Result<Value> StreamService::CloseRequest(const base::Context& ctx, const dispatch::Message& msg) {
  if (!ValidOuterRequest(msg)) return Invalid();
  auto p = DecodeParams<daemonprotocol::MCPCloseParams>(msg);
  if (!p.ok()) return WireError("invalid_message", ErrorDetail(p.error(), "invalid_message"));
  if (!WithinID(p->target_device_id) || !WithinID(p->stream_id)) return Invalid();
  BASE_TRY(std::shared_ptr<Generation> gen, RequestGeneration(ctx));
  std::shared_ptr<Route> route;
  {
    std::lock_guard lock(mu_);
    if (gen->retired) return StreamWireError(plugin::ErrStreamManagerClosed);
    auto it = streams_.find(p->stream_id);
    if (it != streams_.end() && it->second->gen == gen) {
      route = it->second;
      // Only the first close waits for the cleanup; a repeated one is told that the stream is
      // closed.
      if (route->closing) return StreamWireError(plugin::ErrStreamClosed);
      route->closing = true;
      if (route->open_cancel) (*route->open_cancel)();
      StartCleanupLocked(route);
    } else {
      // A close for an unknown id uses that id up. If the close overtakes its own open, the open
      // then finds the id in seen and is refused instead of starting a server nobody will close.
      if (!gen->seen.count(p->stream_id)) {
        if (gen->seen.size() >= kMaxStreamIDsPerGeneration) {
          RetireLocked(gen);
          return StreamWireError(plugin::ErrTooManyInstances);
        }
        gen->seen.insert(p->stream_id);
      }
      return NotFound();
    }
  }
  if (base::Error err = WaitCleanup(ctx, route)) return StreamWireError(err);
  return Value::MakeObject();
}

// --- server events ---

base::Error StreamService::SendMessage(const base::Context& ctx, const std::string& stream_id,
                                       const jsonrpc2::Message& message) {
  BASE_TRY(std::string encoded, jsonrpc2::EncodeMessage(message));
  // The limit applies before base64, which grows the text by a third: a message of 11,534,336
  // bytes becomes about 15.4 million characters.
  if (encoded.size() > static_cast<size_t>(kMaxStreamMessageBytes)) return jsonrpc2line::ErrLineTooLong;
  return SendEvent(ctx, stream_id,
                   {{"kind", Value::String("frame")}, {"message", Value::String(base::Base64Encode(encoded))}}, false);
}

base::Error StreamService::SendTerminal(const base::Context& ctx, const std::string& stream_id,
                                        const base::Error& cause) {
  Value::Object event{{"terminal", Value::Bool(true)}};
  // No cause means an orderly end, sent as "closed"; otherwise the event is an "error", and an
  // empty code or text is left out.
  if (!cause) {
    event["kind"] = Value::String("closed");
  } else {
    auto [code, message] = StreamError(cause);
    event["kind"] = Value::String("error");
    if (!code.empty()) event["errCode"] = Value::String(code);
    if (!message.empty()) event["errMsg"] = Value::String(message);
  }
  return SendEvent(ctx, stream_id, std::move(event), true);
}

base::Error StreamService::SendEvent(const base::Context& ctx, const std::string& stream_id, Value::Object event,
                                     bool terminal) {
  std::shared_ptr<Route> route;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return plugin::ErrStreamNotFound;
    route = it->second;
  }
  // Held across numbering and sending, so events leave in the order of their seq. It is taken
  // after mu_ has been released, which keeps the lock order with the removal below.
  std::lock_guard send(route->send_mu);
  if (route->terminal) return plugin::ErrStreamClosed;
  event["streamId"] = Value::String(stream_id);
  // Numbers start at 1, and the terminal event takes the next one. A failed send still uses up its
  // number.
  event["seq"] = Value::Number(std::to_string(++route->next_seq));
  dispatch::Message note = jsonrpc::MakeNotification(std::string(daemonprotocol::kMethodMCPFrame),
                                                     Value::MakeObject(std::move(event)));
  base::Error err = route->gen->sender->Send(messagechannel::WithReturnRoute(ctx, route->return_route), note);
  if (terminal) {
    // Set even if the send failed: the stream has ended, and an event already waiting on send_mu
    // must be refused. Removing the route makes later lookups fail, while seen still blocks the id
    // on this generation.
    route->terminal = true;
    std::lock_guard lock(mu_);
    RemoveLocked(route);
  }
  return err;
}

}  // namespace orveldaemon::mcpservice
