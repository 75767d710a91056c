#include "orvel-daemon/internal/mcp/manager.h"

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"

namespace orveldaemon::mcp {

const base::Error ErrManagerClosed = base::NewSentinel("mcp: manager is closed");
const base::Error ErrProcessExists = base::NewSentinel("mcp: process already exists");
const base::Error ErrProcessNotFound = base::NewSentinel("mcp: process not found");
const base::Error& ErrCleanupBarrierFailed = stdioproc::ErrCleanupBarrierFailed;
const base::Error& ErrRawProcessClosed = stdioproc::ErrClosed;
const base::Error& ErrConnectionClosed = sdk::ErrConnectionClosed;

namespace {

const base::Context kBackground = base::Context::Background();

// The child's streams as the session sees them while it negotiates. Closing
// them kills the child if and only if the flag is still set, clearing it
// in the same step; a successful negotiation clears it first.
class NegotiationStreams final : public base::ByteReader, public base::ByteWriter, public protocol::Closer {
 public:
  NegotiationStreams(std::shared_ptr<stdioproc::Process> child, std::shared_ptr<std::atomic<bool>> kill)
      : child_(std::move(child)), kill_(std::move(kill)) {}

  base::IOResult Read(char* p, size_t len) override {
    base::ByteReader* out = child_->Stdout();
    if (!out) return {0, base::NewError("mcp: child stdout is not piped")};
    return out->Read(p, len);
  }
  base::IOResult Write(std::string_view p) override {
    base::ByteWriter* in = child_->Stdin();
    if (!in) return {0, base::NewError("mcp: child stdin is not piped")};
    return in->Write(p);
  }
  base::Error Close() override {
    bool expected = true;
    if (kill_->compare_exchange_strong(expected, false)) child_->Abort();
    return {};
  }

 private:
  std::shared_ptr<stdioproc::Process> child_;
  std::shared_ptr<std::atomic<bool>> kill_;
};

stdioproc::Spec SupervisorSpec(const Spec& spec) {
  stdioproc::Spec s;
  s.argv.push_back(spec.command);
  s.argv.insert(s.argv.end(), spec.args.begin(), spec.args.end());
  s.env = spec.env;
  s.dir = spec.dir;
  s.stdin_stream.mode = subprocess::StreamMode::kPipe;
  s.stdout_stream.mode = subprocess::StreamMode::kPipe;
  if (spec.stderr_file) {
    s.stderr_stream.mode = subprocess::StreamMode::kFile;
    s.stderr_stream.file = *spec.stderr_file;
  } else {
    s.stderr_stream.mode = subprocess::StreamMode::kInherit;
  }
  if (spec.start_process) {
    s.start = [start = spec.start_process](const base::Context& ctx, const subprocess::ManagedSpec& ms)
        -> std::pair<std::shared_ptr<ManagedProcess>, base::Error> {
      auto p = start(ctx, ms);
      if (!p.ok()) return {nullptr, p.error()};
      return {*p, {}};
    };
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process

struct Process::Private {};

Process::Process(Private, std::string id, std::shared_ptr<protocol::ClientSession> session,
                 std::shared_ptr<stdioproc::Process> child)
    : id_(std::move(id)), session_(std::move(session)), child_(std::move(child)) {}

void Process::Watch(std::function<void(const Process*, const base::Error&)> remove) {
  auto [status, wait_err] = child_->Wait(kBackground);
  base::Error close_err = session_->Close();
  status_ = status;
  combined_err_ = base::Join({wait_err, close_err});
  if (remove) remove(this, wait_err);
  done_.Fire();
}

std::pair<ExitStatus, base::Error> Process::Wait(const base::Context& ctx) const {
  if (base::Error err = done_.Wait(ctx)) return {ExitStatus{-1, 0}, err};
  return {status_, combined_err_};
}

base::Error Process::Close(const base::Context& ctx) {
  if (done_.Fired()) return combined_err_;
  if (base::Error err = child_->Close(ctx)) {
    // The supervisor's error, unless the watcher has finished meanwhile.
    if (!done_.Fired()) return err;
  }
  if (base::Error err = done_.Wait(ctx)) return err;
  return combined_err_;
}

// ---------------------------------------------------------------------------
// Manager

struct Manager::Entry {
  base::DoneSignal ready;
  base::CancelCauseFunc cancel;
  std::shared_ptr<Process> process;  // under mu_
  base::Error start_err;             // under mu_
};

struct Manager::Attempt {
  std::shared_ptr<protocol::ClientSession> session;
  std::shared_ptr<stdioproc::Process> child;
};

base::Result<std::shared_ptr<Manager>> Manager::New(Options options) {
  if (options.client_info.name.empty()) return base::NewError("mcp: client name is required");
  if (options.client_info.version.empty()) return base::NewError("mcp: client version is required");
  if (options.probe_timeout < base::Duration::zero()) return base::NewError("mcp: probe timeout must not be negative");
  return std::shared_ptr<Manager>(new Manager(std::move(options)));
}

Manager::Manager(Options options)
    : client_info_(std::move(options.client_info)),
      probe_timeout_(options.probe_timeout == base::Duration::zero() ? kDefaultProbeTimeout : options.probe_timeout) {}

Manager::~Manager() { (void)Close(); }

base::Result<Manager::Attempt> Manager::StartAndNegotiate(const base::Context& ctx, const Spec& spec, bool modern,
                                                          base::Duration bound) {
  auto started = stdioproc::Process::Start(ctx, SupervisorSpec(spec));
  if (!started.ok()) return base::Errorf("spawn process: {}", started.error());
  std::shared_ptr<stdioproc::Process> child = *started;

  auto kill = std::make_shared<std::atomic<bool>>(true);
  auto streams = std::make_shared<NegotiationStreams>(child, kill);
  protocol::ClientOptions options{spec.on_notification};
  base::Result<std::shared_ptr<protocol::ClientSession>> session = base::NewError("mcp: not connected");
  {
    base::Context nctx = ctx;
    base::CancelFunc release;
    if (bound > base::Duration::zero()) std::tie(nctx, release) = base::WithTimeout(ctx, bound);
    session = modern ? protocol::ConnectModernWithOptions(nctx, client_info_, streams, streams, std::move(options))
                     : protocol::ConnectLegacyWithOptions(nctx, client_info_, streams, streams, std::move(options));
    if (release.fn) release();
  }
  if (session.ok()) {
    kill->store(false);
    return Attempt{*session, child};
  }
  auto [status, wait_err] = child->Wait(kBackground);
  (void)status;
  return base::Errorf("negotiate MCP session: {}", base::Join({session.error(), wait_err}));
}

base::Error Manager::FailStart(const std::string& id, const std::shared_ptr<Entry>& entry, base::Error err) {
  base::Error wrapped = base::Errorf("mcp: start {}: {}", base::Quote(id), err);
  std::lock_guard lock(mu_);
  entry->start_err = wrapped;
  if (!base::Is(wrapped, ErrCleanupBarrierFailed)) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
  }
  entry->ready.Fire();
  return wrapped;
}

base::Result<std::shared_ptr<Process>> Manager::Start(const base::Context& ctx, const Spec& spec) {
  if (spec.id.empty()) return base::NewError("mcp: process ID is required");
  if (spec.command.empty()) return base::NewError("mcp: process command is required");
  auto [sctx, cancel] = base::WithCancelCause(ctx);
  struct CancelOnReturn {
    base::CancelCauseFunc& cancel;
    ~CancelOnReturn() { cancel(base::Error()); }
  } cancel_on_return{cancel};
  std::shared_lock launch(launch_mu_);

  auto entry = std::make_shared<Entry>();
  entry->cancel = cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrManagerClosed;
    if (entries_.count(spec.id)) return base::Errorf("{}: {}", ErrProcessExists, base::Quote(spec.id));
    entries_.emplace(spec.id, entry);
  }

  // The error that ended the start context, when it has ended.
  auto cancellation = [&, sctx = sctx]() -> base::Error {
    if (!sctx.Done()) return {};
    base::Error cause = sctx.Cause();
    if (base::Is(cause, ErrManagerClosed)) return cause;
    if (ctx.Done()) return ctx.Err();
    return cause ? cause : sctx.Err();
  };

  auto attempt = StartAndNegotiate(sctx, spec, true, probe_timeout_);
  if (!attempt.ok()) {
    base::Error modern_err = attempt.error();
    if (base::Error canceled = cancellation()) return FailStart(spec.id, entry, base::Join({modern_err, canceled}));
    if (base::Is(modern_err, ErrCleanupBarrierFailed)) return FailStart(spec.id, entry, modern_err);
    if (!base::Is(modern_err, protocol::ErrLegacyHandshakeRequired)) return FailStart(spec.id, entry, modern_err);
    // Only the caller's context bounds the legacy attempt.
    attempt = StartAndNegotiate(sctx, spec, false, base::Duration::zero());
    if (!attempt.ok()) {
      base::Error legacy_err = attempt.error();
      if (base::Error canceled = cancellation()) legacy_err = base::Join({legacy_err, canceled});
      return FailStart(spec.id, entry,
                       base::Errorf("legacy fallback: {}", base::Join({modern_err, legacy_err})));
    }
  }

  auto process = std::make_shared<Process>(Process::Private{}, spec.id, attempt->session, attempt->child);
  std::weak_ptr<Manager> weak = weak_from_this();
  std::weak_ptr<Entry> weak_entry = entry;
  std::string id = spec.id;
  base::GoRecovering(
      [process, weak, weak_entry, id] {
        process->Watch([weak, weak_entry, id](const Process* p, const base::Error& wait_err) {
          if (base::Is(wait_err, ErrCleanupBarrierFailed)) return;
          auto m = weak.lock();
          auto e = weak_entry.lock();
          if (!m || !e) return;
          std::lock_guard lock(m->mu_);
          auto it = m->entries_.find(id);
          if (it != m->entries_.end() && it->second == e && e->process.get() == p) m->entries_.erase(it);
        });
      },
      nullptr);

  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      entry->process = process;
      entry->ready.Fire();
      return process;
    }
  }
  attempt->child->Abort();
  auto [status, wait_err] = process->Wait(kBackground);
  (void)status;
  return FailStart(spec.id, entry, base::Join({ErrManagerClosed, wait_err}));
}

base::Error Manager::Close() {
  std::map<std::string, std::shared_ptr<Entry>> taken;
  std::vector<base::CancelCauseFunc> starting;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      (void)close_done_.Wait(kBackground);
      return close_err_;
    }
    closed_ = true;
    taken.swap(entries_);
    for (auto& [id, e] : taken) {
      if (!e->process) starting.push_back(e->cancel);
    }
  }
  for (auto& cancel : starting) cancel(ErrManagerClosed);
  std::vector<std::shared_ptr<Process>> processes;
  std::vector<base::Error> errs;
  {
    std::unique_lock launch(launch_mu_);
    std::lock_guard lock(mu_);
    for (auto& [id, e] : taken) {
      if (e->process) {
        processes.push_back(e->process);
      } else if (base::Is(e->start_err, ErrCleanupBarrierFailed)) {
        errs.push_back(e->start_err);
      }
    }
  }
  std::vector<std::thread> closers;
  for (const auto& p : processes) closers.emplace_back([p] { (void)p->Close(kBackground); });
  for (auto& t : closers) t.join();
  for (const auto& p : processes) {
    auto [status, err] = p->Wait(kBackground);
    (void)status;
    if (err) errs.push_back(err);
  }
  close_err_ = base::Join(errs);
  close_done_.Fire();
  return close_err_;
}

// ---------------------------------------------------------------------------
// Raw processes

base::Result<std::shared_ptr<RawProcess>> StartRawProcess(const base::Context& ctx, const Spec& spec,
                                                          RawProcessOptions options) {
  if (ctx.Done()) return base::Errorf("mcp: raw process start canceled: {}", ctx.Err());
  if (spec.id.empty()) return base::NewError("mcp: raw process ID is required");
  if (spec.command.empty()) return base::NewError("mcp: raw process command is required");
  if (spec.on_notification) return base::NewError("mcp: raw process does not accept OnNotification");
  if (options.close_grace < base::Duration::zero()) {
    return base::NewError("mcp: raw process close grace must not be negative");
  }
  stdioproc::Spec s = SupervisorSpec(spec);
  s.shutdown.exit_grace = options.close_grace;
  auto child = stdioproc::Process::Start(ctx, s);
  if (!child.ok()) return base::Errorf("mcp: start raw process {}: {}", base::Quote(spec.id), child.error());
  return std::make_shared<RawProcess>(spec.id, *child);
}

}  // namespace orveldaemon::mcp
