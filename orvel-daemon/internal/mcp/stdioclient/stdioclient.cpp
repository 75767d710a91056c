/*
 * Runs an MCP server as a child process and speaks to it over the child's standard input and
 * output. A start makes a first attempt with the modern protocol under a probe timeout; middleware
 * notes the discovery answers and answers "initialize" itself, and its verdict decides whether a
 * second child is started with the legacy version. Each attempt stacks child, stream, line
 * transport, pending transport and session. A successful attempt becomes a Process whose
 * background watcher collects the child's exit, closes the session and then fires the signal that
 * waiters depend on.
 */
#include "orvel-daemon/internal/mcp/stdioclient/stdioclient.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/panic.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/mcp/sdk/protocol.h"
#include "orvel-daemon/internal/mcp/sdk/value.h"
#include "orvel-daemon/internal/mcp/session/tracked.h"

namespace orveldaemon::mcp::stdioclient {

// Bound by reference, so a match against this name or the stdioproc one tests the same error
// object.
const base::Error& ErrClosed = stdioproc::ErrClosed;
const base::Error& ErrCleanupBarrierFailed = stdioproc::ErrCleanupBarrierFailed;
// The one first-attempt error that lets Start go on to a second child; it is looked up with
// base::Is, so it may sit inside wrapped or joined errors.
const base::Error ErrLegacyHandshakeRequired = base::NewSentinel("mcp stdio client: legacy handshake required");
const base::Error ErrNoModernVersion =
    base::NewSentinel("mcp stdio client: server advertises no mutually supported modern protocol version");
const base::Error ErrUnexpectedInitialize = base::NewSentinel(
    "mcp stdio client: current probe attempted initialize without a legacy-compatible discovery result");

namespace {

// Used where a wait or close has to run to its end whatever becomes of the caller's context, such
// as reaping a child after a failed start.
const base::Context kBackground = base::Context::Background();

// ---------------------------------------------------------------------------
// The start-up probe: what the first attempt learns from the server's
// discovery answers, and the verdict an attempted "initialize" gets.

bool IsRecognizedModernError(const base::Error& err) {
  // An error counts as modern only if both its code and the shape of its data fit. A bare code
  // with no data, or with data that isn't a JSON object, is unrecognized and so still leaves the
  // legacy path open in RecordDiscover.
  const jsonrpc2::WireError* w = jsonrpc2::AsWireError(err);
  if (!w || w->data().empty()) return false;
  auto data = sdk::Value::Parse(w->data());
  if (!data.ok() || !data->is_object()) return false;
  if (w->code() == -32022) {
    const sdk::Value* supported = data->Find("supported");
    const sdk::Value* requested = data->Find("requested");
    if (!supported || !supported->is_array()) return false;
    // One non-string entry disqualifies the whole answer, while an empty array passes. The
    // requested version must also echo exactly the one the first attempt uses.
    for (const sdk::Value& v : supported->items()) {
      if (!v.is_string()) return false;
    }
    return requested && requested->is_string() && requested->text() == sdk::kModernProtocolVersion;
  }
  if (w->code() == -32021) {
    const sdk::Value* caps = data->Find("requiredCapabilities");
    return caps && caps->is_object();
  }
  return false;
}

class ProbeState {
 public:
  // Turns each discovery answer into the verdict InitializeError later hands out. Discovery may be
  // answered more than once: the latest answer sets the verdict, but a rejection and the knowledge
  // that the server is modern both persist across calls.
  void RecordDiscover(const base::Result<sdk::MethodResult>& got) {
    std::lock_guard lock(mu_);
    discover_seen_ = true;
    // A rejected incoming message is final: even a later good discovery answer can't reopen the
    // legacy path.
    if (rejection_err_) {
      allow_legacy_ = false;
      terminal_err_ = rejection_err_;
      return;
    }
    if (!got.ok()) {
      const base::Error& err = got.error();
      if (base::Is(err, session::ErrIncomingRejected)) {
        allow_legacy_ = false;
        terminal_err_ = rejection_err_ = err;
      } else if (IsRecognizedModernError(err)) {
        modern_recognized_ = true;
        allow_legacy_ = false;
        // Once a server has shown itself modern, a later unrecognized error is reported as it is.
        // The same error as a first answer means the server may not know discovery at all, so it
        // allows legacy.
        terminal_err_ = err;
      } else if (modern_recognized_) {
        allow_legacy_ = false;
        terminal_err_ = err;
      } else {
        allow_legacy_ = true;
        terminal_err_ = {};
      }
      return;
    }
    // An empty result is parsed as JSON null, so it goes through the same decoding as other
    // results and its type name can appear in the error text.
    auto value = sdk::Value::Parse(got->raw.empty() ? "null" : got->raw);
    base::Result<sdk::DiscoverResult> disc = value.ok() ? sdk::DecodeDiscoverResult(*value) : value.error();
    // The earlier value is saved because any successful answer, even one that fails to decode,
    // marks the server as modern from here on.
    const bool modern_before = modern_recognized_;
    modern_recognized_ = true;
    allow_legacy_ = false;
    if (!disc.ok()) {
      terminal_err_ = base::NewError(fmt::format("mcp stdio client: unexpected discovery result {}",
                                                 value.ok() ? value->TypeName() : "invalid JSON"));
      return;
    }
    const auto& listed = disc->supported_versions;
    auto lists = [&](std::string_view v) { return std::find(listed.begin(), listed.end(), v) != listed.end(); };
    // With the modern version on offer there is no reason to initialize, so an attempt to do so is
    // itself the error.
    if (lists(sdk::kModernProtocolVersion)) {
      terminal_err_ = ErrUnexpectedInitialize;
      return;
    }
    // Versions compare as text. If the server lists only an older version that is also in
    // kSupportedProtocolVersions, a first answer allows legacy, but after an earlier modern answer
    // the same list gives ErrNoModernVersion. A list with no shared version ends in that error
    // too.
    for (const std::string& v : sdk::kSupportedProtocolVersions) {
      if (v < sdk::kModernProtocolVersion && lists(v)) {
        if (modern_before) {
          terminal_err_ = ErrNoModernVersion;
        } else {
          allow_legacy_ = true;
          terminal_err_ = {};
        }
        return;
      }
    }
    terminal_err_ = ErrNoModernVersion;
  }

  // The order matters: a rejection outranks everything, then the legacy permission, then the
  // recorded error. Before any discovery answer the result is ErrUnexpectedInitialize, so the
  // caller always gets an error here.
  base::Error InitializeError() {
    std::lock_guard lock(mu_);
    if (rejection_err_) return rejection_err_;
    if (discover_seen_ && allow_legacy_) return ErrLegacyHandshakeRequired;
    if (discover_seen_ && terminal_err_) return terminal_err_;
    return ErrUnexpectedInitialize;
  }

 private:
  std::mutex mu_;
  bool discover_seen_ = false;
  bool modern_recognized_ = false;
  bool allow_legacy_ = false;
  base::Error terminal_err_;
  base::Error rejection_err_;
};

inline const base::ContextKey<std::shared_ptr<ProbeState>> kProbeContextKey;

// Acts only on the connect of a first attempt, whose context carries the
// probe state: "initialize" is never sent then, it gets the probe's verdict.
sdk::Middleware ProbeMiddleware() {
  return [](sdk::MethodHandler next) -> sdk::MethodHandler {
    return [next](const base::Context& ctx, const std::string& method,
                  const sdk::OutgoingRequest& req) -> base::Result<sdk::MethodResult> {
      const auto* probe = ctx.Value(kProbeContextKey);
      // Without probe state the call passes through untouched, which is how the second attempt's
      // "initialize" reaches the server through the same client.
      if (!probe || !*probe) return next(ctx, method, req);
      if (method == "initialize") return (*probe)->InitializeError();
      if (method != "server/discover") return next(ctx, method, req);
      base::Result<sdk::MethodResult> got = next(ctx, method, req);
      (*probe)->RecordDiscover(got);
      return got;
    };
  };
}

// Whether err holds nothing but "connection closed" and closed-process
// errors, looking through wrapping and joins.
bool OnlyClosedErrors(const base::Error& err) {
  // A null error gives false, and so does a leaf of another kind. For example, a join of
  // ErrConnectionClosed and a wrapped ErrClosed gives true, but adding one unrelated error to the
  // join gives false.
  if (!err) return false;
  if (err == session::ErrConnectionClosed || err == ErrClosed) return true;
  if (err.causes().empty()) return false;
  return std::all_of(err.causes().begin(), err.causes().end(), OnlyClosedErrors);
}

// The supervisor's final error without the abort cause it repeats.
base::Error BesidesCause(const base::Error& wait_err, const base::Error& cause) {
  // Only the cause itself or a single wrapper around it is dropped. If the supervisor joined the
  // cause with a second error, there are two causes and the whole error is kept, so the extra
  // failure isn't lost.
  if (wait_err == cause) return {};
  if (wait_err && wait_err.causes().size() == 1 && wait_err.causes()[0] == cause) return {};
  return wait_err;
}

// The handshake state can go to any of the others, and live only to one of the two closing states.
// Which closing state is reached first decides how the end of output is reported.
enum StreamState : int { kHandshake = 0, kLive = 1, kOwnerClosing = 2, kNaturalEnd = 3 };

}  // namespace

// The child's standard output and input as the line transport's stream.
// Its state moves only by compare-and-swap; owner closing and natural end
// are final.
class ProcessStream final : public base::ByteReader, public base::ByteWriter {
 public:
  explicit ProcessStream(std::shared_ptr<stdioproc::Process> child) : child_(std::move(child)) {}

  base::IOResult Read(char* p, size_t len) override {
    base::ByteReader* out = child_->Stdout();
    if (!out) return {0, base::NewError("mcp stdio client: child stdout is not piped")};
    base::IOResult r = out->Read(p, len);
    if (r.err && base::Is(r.err, base::ErrEOF)) {
      // The end of output that the owner's close brought about is a
      // closed connection, not a failure.
      if (!Move({kHandshake, kLive}, kNaturalEnd) && state_.load() == kOwnerClosing) {
        r.err = session::ErrConnectionClosed;
      }
    }
    return r;
  }

  base::IOResult Write(std::string_view p) override {
    base::ByteWriter* in = child_->Stdin();
    if (!in) return {0, base::NewError("mcp stdio client: child stdin is not piped")};
    return in->Write(p);
  }

  base::IOResult TryWrite(std::string_view p) override {
    base::ByteWriter* in = child_->Stdin();
    if (!in) return {0, base::NewError("mcp stdio client: child stdin is not piped")};
    return in->TryWrite(p);
  }

  // The transport owner's close.
  base::Error Close() {
    // During the handshake the child is aborted at once; a live child gets an orderly close in the
    // background, where the captured pointer keeps it alive. In either final state nothing is
    // done, so a close already begun elsewhere isn't started twice.
    if (Move({kHandshake}, kOwnerClosing)) {
      child_->Abort();
    } else if (Move({kLive}, kOwnerClosing)) {
      // Never block the transport's close on the child.
      base::GoRecovering([child = child_] { (void)child->Close(kBackground); }, nullptr);
    }
    return {};
  }

  // Claims the shutdown for the caller, so that the later stream close leaves the child alone and
  // end of output reads as a closed connection. It has no effect after a natural end.
  void BeginOwnerShutdown() { (void)Move({kHandshake, kLive}, kOwnerClosing); }
  bool MarkLive() { return Move({kHandshake}, kLive); }

 private:
  // One CAS from any of from to to; false when the state was none of them.
  bool Move(std::initializer_list<int> from, int to) {
    int cur = state_.load();
    for (;;) {
      if (std::find(from.begin(), from.end(), cur) == from.end()) return false;
      // A failed exchange reloads cur, so the loop tests the new state against from again instead
      // of overwriting a final state set by another thread.
      if (state_.compare_exchange_weak(cur, to)) return true;
    }
  }

  std::shared_ptr<stdioproc::Process> child_;
  std::atomic<int> state_{kHandshake};
};

// ---------------------------------------------------------------------------
// Process

struct Process::Parts {
  std::shared_ptr<stdioproc::Process> child;
  std::shared_ptr<ProcessStream> stream;
  std::shared_ptr<sdk::ClientSession> session;
  std::shared_ptr<session::Calls> calls;
};

Process::Process(Parts parts)
    : child_(std::move(parts.child)),
      stream_(std::move(parts.stream)),
      session_(std::move(parts.session)),
      calls_(std::move(parts.calls)) {}

Process::~Process() = default;

const base::DoneSignal& Process::Exited() const { return child_->Exited(); }

// Runs once in the background thread that Publish starts. The child is finished before the session
// is closed, and the owner shutdown is marked between the two so that closing the session doesn't
// trigger another close of the child.
void Process::Watch() {
  (void)child_->Done().Wait(kBackground);
  auto [status, wait_err] = child_->Wait(kBackground);
  stream_->BeginOwnerShutdown();
  base::Error close_err = session_->Close();
  base::Error final_err = session_->Wait();
  // Closed-connection errors are expected noise only if Close or Abort was called. When the child
  // exits by itself they stay in the final error.
  if (closing_.load() && OnlyClosedErrors(final_err)) final_err = {};
  status_ = status;
  wait_err_ = base::Join({wait_err, close_err, final_err});
  // Fired last, because Wait and Close read status_ and wait_err_ without a lock as soon as the
  // signal is seen.
  done_.Fire();
}

std::pair<ExitStatus, base::Error> Process::Wait(const base::Context& ctx) const {
  // The second Fired check favours a real result when the process ends just as the context does.
  // Otherwise the caller gets a -1 status with the context's error, and may wait again later.
  if (!done_.Fired() && done_.Wait(ctx) && !done_.Fired()) return {ExitStatus{-1, 0}, ctx.Err()};
  return {status_, wait_err_};
}

base::Error Process::Close(const base::Context& ctx) {
  // Set before the child is told to stop, so the watcher sees it when it judges the session's
  // final error.
  closing_.store(true);
  if (done_.Fired()) return wait_err_;
  stream_->BeginOwnerShutdown();
  base::Error close_err = child_->Close(ctx);
  // If ctx ends first, only this call gives up; the watcher carries on and a later Wait can still
  // collect the result.
  if (!done_.Fired() && done_.Wait(ctx) && !done_.Fired()) return base::Join({close_err, ctx.Err()});
  return wait_err_;
}

// Returns without waiting for the exit; a caller that needs the child gone must follow it with
// Wait, as Publish does.
void Process::Abort(base::Error cause) {
  closing_.store(true);
  stream_->BeginOwnerShutdown();
  child_->Abort(std::move(cause));
}

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Attempt {
  std::shared_ptr<stdioproc::Process> child;
  std::shared_ptr<ProcessStream> stream;
  std::shared_ptr<sdk::ClientSession> session;
  std::shared_ptr<session::Calls> calls;
};

// A probe timeout of zero selects the default, while a close grace of zero is kept and handed to
// the child's supervisor as given.
Runtime::Runtime(Options options)
    : client_(options.client),
      transport_(std::move(options.transport)),
      probe_timeout_(options.probe_timeout == base::Duration::zero() ? kDefaultProbeTimeout : options.probe_timeout),
      close_grace_(options.close_grace) {}

// All options are checked before the client is touched, so refused options add no middleware to
// it.
base::Result<std::shared_ptr<Runtime>> Runtime::New(Options options) {
  if (!options.client) return base::NewError("mcp stdio client: client is nil");
  if (options.transport.MaxMessageBytes <= 0) {
    return base::NewError("mcp stdio client: max message bytes must be positive");
  }
  if (options.transport.batch_policy != transport::BatchPolicy::kRejectBatches) {
    return base::NewError(
        fmt::format("mcp stdio client: unsupported batch policy {}", int(options.transport.batch_policy)));
  }
  if (options.probe_timeout < base::Duration::zero()) {
    return base::NewError("mcp stdio client: probe timeout must not be negative");
  }
  if (options.close_grace < base::Duration::zero()) {
    return base::NewError("mcp stdio client: close grace must not be negative");
  }
  // The middleware added last runs first: tracked calls bind before the
  // probe looks at a method.
  options.client->AddSendingMiddleware(ProbeMiddleware());
  options.client->AddSendingMiddleware(session::PendingMiddleware());
  return std::shared_ptr<Runtime>(new Runtime(std::move(options)));
}

base::Result<Runtime::Attempt> Runtime::StartAttempt(const base::Context& ctx, const Spec& spec,
                                                     std::string_view version) {
  stdioproc::Spec s;
  s.argv = spec.argv;
  s.env = spec.env;
  s.dir = spec.dir;
  s.windows_command_line = spec.windows_command_line;
  // Input and output must be pipes because ProcessStream reads and writes through them. Standard
  // error stays outside the protocol and goes to the given file or to this process's own.
  s.stdin_stream.mode = subprocess::StreamMode::kPipe;
  s.stdout_stream.mode = subprocess::StreamMode::kPipe;
  if (spec.stderr_file) {
    s.stderr_stream.mode = subprocess::StreamMode::kFile;
    s.stderr_stream.file = *spec.stderr_file;
  } else {
    s.stderr_stream.mode = subprocess::StreamMode::kInherit;
  }
  s.shutdown.exit_grace = close_grace_;
  s.start = spec.start;
  auto started = stdioproc::Process::Start(ctx, s);
  if (!started.ok()) return base::Errorf("spawn process: {}", started.error());
  std::shared_ptr<stdioproc::Process> child = *started;
  auto stream = std::make_shared<ProcessStream>(child);

  auto fail = [&](base::Error err) -> base::Error {
    // Every failure after the spawn ends here. The wait ignores ctx, so even a canceled or
    // timed-out attempt has its child waited for before returning, and a cleanup failure found on
    // the way is joined in for Start to see.
    child->Abort(err);
    auto [status, wait_err] = child->Wait(kBackground);
    (void)status;
    return base::Join({err, BesidesCause(wait_err, err)});
  };
  auto line = transport::Transport::New(transport::Stream{stream, stream, [stream] { return stream->Close(); }},
                                        transport_);
  if (!line.ok()) return fail(line.error());
  auto pending = session::PendingTransport::New(*line, spec.validate_incoming);
  if (!pending.ok()) return fail(pending.error());
  auto session = session::ConnectClient(ctx, client_, *pending, version);
  if (!session.ok()) return fail(session.error());
  // From here on a transport close ends the child gently rather than by abort. If the stream has
  // already ended or been closed, the call changes nothing.
  stream->MarkLive();
  return Attempt{child, stream, *session, (*pending)->calls()};
}

base::Result<std::shared_ptr<Process>> Runtime::Publish(const base::Context& ctx, Attempt attempt) {
  auto process = std::make_shared<Process>(Process::Parts{std::move(attempt.child), std::move(attempt.stream),
                                                          std::move(attempt.session), std::move(attempt.calls)});
  // Started before the cancellation check below, since that path waits on the signal only the
  // watcher or its crash handler fires. The captured pointer keeps the Process alive until
  // watching ends.
  base::GoRecovering([process] { process->Watch(); },
                     [process](const base::PanicInfo& p) {
                       process->wait_err_ = base::NewError("mcp stdio client: process watch crashed: " + p.value);
                       // Fired after a crash as well, or callers of Wait and Close with no
                       // deadline would block forever.
                       process->done_.Fire();
                     });
  if (base::Error err = ctx.Err()) {
    process->Abort(err);
    auto [status, wait_err] = process->Wait(kBackground);
    (void)status;
    return base::Join({err, BesidesCause(wait_err, err)});
  }
  return process;
}

base::Result<std::shared_ptr<Process>> Runtime::Start(const base::Context& ctx, const Spec& spec) {
  if (ctx.Done()) return base::Errorf("mcp stdio client: start canceled: {}", ctx.Err());
  if (spec.argv.empty() || spec.argv[0].empty()) return base::NewError("mcp stdio client: argv[0] is required");
  // Both attempts work from this one copy, so the second child is launched with the same settings
  // as the first.
  const Spec copy = spec;

  auto probe = std::make_shared<ProbeState>();
  // The timeout and the probe state apply to the first attempt alone; the second runs under the
  // caller's ctx.
  auto [probe_ctx, release] = base::WithTimeout(base::WithValue(ctx, kProbeContextKey, probe), probe_timeout_);
  base::Result<Attempt> first = StartAttempt(probe_ctx, copy, sdk::kModernProtocolVersion);
  // Read before release, so that releasing the context can't be mistaken for the probe having
  // timed out.
  const bool probe_ended = probe_ctx.Done();
  release();
  if (first.ok()) return Publish(ctx, std::move(*first));

  const base::Error first_err = first.error();
  // The caller's own cancellation is reported ahead of any verdict on the protocol, with the
  // attempt's error kept alongside.
  if (ctx.Done()) return base::Errorf("mcp stdio client: start canceled: {}", base::Join({ctx.Err(), first_err}));
  // A second child needs an explicit legacy verdict, no rejected message, a probe that ended in
  // time and a first child that was cleaned up. For example, a server that answers discovery with
  // an unrecognized error passes, but one that stays silent until the timeout doesn't.
  if (base::Is(first_err, session::ErrIncomingRejected) || probe_ended ||
      !base::Is(first_err, ErrLegacyHandshakeRequired) || base::Is(first_err, ErrCleanupBarrierFailed)) {
    return base::Errorf("mcp stdio client: current negotiation: {}", first_err);
  }
  base::Result<Attempt> second = StartAttempt(ctx, copy, sdk::kLegacyProtocolVersion);
  if (!second.ok()) {
    // The first attempt's error is kept beside the second's, so the report shows why the fallback
    // was tried as well as why it failed.
    base::Error err = base::Errorf("mcp stdio client: legacy fallback: {}", base::Join({first_err, second.error()}));
    if (ctx.Done()) return base::Errorf("mcp stdio client: start canceled: {}", base::Join({ctx.Err(), err}));
    return err;
  }
  return Publish(ctx, std::move(*second));
}

}  // namespace orveldaemon::mcp::stdioclient
