/*
 * Learns the user's terminal environment by running the login shell with a small script that
 * prints the environment between two sentinels. Probe starts the shell in a process group of its
 * own, a reader task fills a capped buffer from its stdout, and ParseProbeOutput picks the entries
 * out once the shell has ended. The teardown order matters: wait for the exit, allow a short grace
 * for the output, kill the group, reap the root, then stop the reader. Overlay merges KEY=value
 * lists and also builds the environment the shell is started with.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <unordered_map>

#include "base/sentinel.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "orvel-daemon/internal/subprocess/managed.h"
#include "orvel-daemon/internal/subprocess/stdio.h"
#include "platform/pipe.h"
#include "platform/process/process.h"

namespace orveldaemon::shellenv {

const base::Error ErrProbeOutputLimit = base::NewSentinel("shellenv: terminal environment probe output exceeded limit");
const base::Error ErrMissingSentinels = base::NewSentinel("shellenv: terminal environment probe output missing sentinels");
const base::Error ErrEmptyProbeEnv = base::NewSentinel("shellenv: terminal environment probe returned no environment");

namespace {

// ProbeScript prints these and ParseProbeOutput looks for them as whole NUL-delimited pieces, so
// both sides must use the same text.
constexpr std::string_view kBeginSentinel = "__ORVEL_TERMINAL_ENV__BEGIN__";
constexpr std::string_view kEndSentinel = "__ORVEL_TERMINAL_ENV__END__";
constexpr base::Duration kDefaultWaitGrace = std::chrono::seconds(2);
constexpr base::Duration kDefaultKillTimeout = std::chrono::seconds(5);

// These keys describe the probing shell itself (its directory, nesting level and prompt), not
// settings worth handing on. The BASH_FUNC_ prefix is how bash exports functions, as in
// BASH_FUNC_greet%%.
bool DeniedProbeKey(std::string_view key) {
  static constexpr std::string_view kDenied[] = {"_",   "OLDPWD", "PWD", "PROMPT", "PROMPT_COMMAND",
                                                 "PS1", "PS2",    "PS4", "SHLVL",  "ZSH_EVAL_CONTEXT"};
  for (auto d : kDenied) {
    if (key == d) return true;
  }
  return key.starts_with("BASH_FUNC_");
}

ProbeConfig WithDefaults(ProbeConfig c) {
  if (c.timeout <= base::Duration::zero()) c.timeout = kDefaultProbeTimeout;
  if (c.output_bytes <= 0) c.output_bytes = kDefaultProbeOutputBytes;
  if (c.wait_grace <= base::Duration::zero()) c.wait_grace = kDefaultWaitGrace;
  if (c.kill_timeout <= base::Duration::zero()) c.kill_timeout = kDefaultKillTimeout;
  return c;
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// SHELL and TERM keep the daemon's own values when it has them; shell.path and xterm-256color only
// fill gaps. SHELL_SESSIONS_DISABLE is overwritten in any case, because the second layer wins.
std::vector<std::string> ProbeEnvironment(const Shell& shell) {
  return Overlay({platform::process::Environ(),
                  {"SHELL=" + EnvOr("SHELL", shell.path), "SHELL_SESSIONS_DISABLE=1",
                   "TERM=" + EnvOr("TERM", "xterm-256color")}});
}

// The primary error goes first, so a failed cleanup adds to the cause and does not hide it. With
// neither set, the result is an empty error.
base::Error JoinProbeErrors(base::Error primary, base::Error cleanup) {
  if (!cleanup) return primary;
  if (!primary) return cleanup;
  return base::Join({std::move(primary), std::move(cleanup)});
}

// The reader's state, shared with its task.
struct Output {
  explicit Output(int64_t limit, std::function<void()> on_truncate) : buf(limit, std::move(on_truncate)) {}
  internal::CappedBuffer buf;
  std::shared_ptr<platform::FdStream> stream;
};

}  // namespace

namespace internal {

// The NUL before a sentinel cuts it off from text a start-up file printed without a line end, and
// the NUL after it cuts it off from the first entry. env -0 ends entries with NUL, so values may
// contain newlines; "command" bypasses a shell function named env. The status is saved because the
// second printf would overwrite $?.
std::string ProbeScript() {
  return std::string("printf '\\0%s\\0' '") + std::string(kBeginSentinel) + "'; " + "command env -0" +
         "; __orvel_status=$?; printf '\\0%s\\0' '" + std::string(kEndSentinel) + "'; exit \"$__orvel_status\"";
}

// Keeps the first limit_ bytes and drops the rest, yet reports the full size as written. With a
// limit of 5, "abc" fits, "defg" finds room for 2 and leaves "abcde", and a later "h" is dropped.
// Filling the buffer exactly is not truncation; the next non-empty write is.
size_t CappedBuffer::Write(std::string_view p) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    int64_t room = limit_ - static_cast<int64_t>(buf_.size());
    if (room <= 0) {
      if (!p.empty() && !truncated_) first = truncated_ = true;
    } else if (room < static_cast<int64_t>(p.size())) {
      buf_.append(p.substr(0, static_cast<size_t>(room)));
      if (!truncated_) first = truncated_ = true;
    } else {
      buf_.append(p);
    }
  }
  // Called after the lock is released, so the callback may use the buffer itself or take its time
  // without blocking readers. The first flag limits it to one call.
  if (first && on_truncate_) on_truncate_();
  return p.size();
}

std::string CappedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool CappedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

base::Result<std::vector<std::string>> ParseProbeOutput(std::string_view out) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t nul = out.find('\0', start);
    pieces.push_back(out.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  // With -1 for "not seen", the single test after the loop covers a missing begin, a missing end
  // and an end before the begin. Later sentinels replace earlier ones, so the last of each counts.
  long begin = -1, end = -1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == kBeginSentinel) {
      begin = static_cast<long>(i);
    } else if (pieces[i] == kEndSentinel) {
      end = static_cast<long>(i);
    }
  }
  if (begin < 0 || begin >= end) return ErrMissingSentinels;
  std::vector<std::string> kept;
  for (long i = begin + 1; i < end; ++i) {
    auto piece = pieces[i];
    size_t eq = piece.find('=');
    // Drops the empty piece that the end sentinel's leading NUL creates, and pieces with no key.
    // The split is at the first '=', so B=x=y has the key B and the value x=y.
    if (eq == std::string_view::npos || eq == 0 || DeniedProbeKey(piece.substr(0, eq))) continue;
    kept.emplace_back(piece);
  }
  if (kept.empty()) return ErrEmptyProbeEnv;
  return kept;
}

}  // namespace internal

std::vector<std::string> Overlay(std::initializer_list<std::vector<std::string>> layers) {
  return Overlay(std::vector<std::vector<std::string>>(layers));
}

// Later entries win but keep the place of the first: {A=1, B=2} under {A=3} gives A=3, B=2.
// Entries without '=' or with an empty key are dropped, and keys are case-sensitive.
std::vector<std::string> Overlay(const std::vector<std::vector<std::string>>& layers) {
  std::unordered_map<std::string, std::string> merged;
  std::vector<std::string> order;  // first appearance, for a stable result
  for (const auto& layer : layers) {
    for (const auto& entry : layer) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq < 1) continue;
      auto [it, inserted] = merged.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
      if (inserted) order.push_back(it->first);
    }
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(key + "=" + merged[key]);
  return out;
}

base::Result<std::vector<std::string>> Probe(const base::Context& ctx, const Shell& shell, const std::string& dir,
                                             ProbeConfig cfg) {
  if (shell.type != "bash" && shell.type != "zsh" && shell.type != "sh") {
    return base::NewError(
        fmt::format("shellenv: terminal environment probe requires a POSIX shell, got {}", base::Quote(shell.type)));
  }
  if (ctx.Done()) return ctx.Err();
  // Login and interactive together make the shell read its profile as well as its rc file, as a
  // terminal would.
  auto argv = Argv(shell, internal::ProbeScript(), Mode{.login = true, .interactive = true});
  if (!argv.ok()) return argv.error();
  cfg = WithDefaults(cfg);
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, cfg.timeout);

  subprocess::StdioSpec io;
  io.stdin_stream.mode = subprocess::StreamMode::kNull;
  io.stdout_stream.mode = subprocess::StreamMode::kPipe;
  io.stderr_stream.mode = subprocess::StreamMode::kNull;
  auto stdio = subprocess::OpenStdio(io);
  if (!stdio.ok()) return stdio.error();

  subprocess::ManagedSpec spec;
  spec.argv = std::move(argv).value();
  spec.env = ProbeEnvironment(shell);
  spec.dir = dir;
  auto files = stdio.value().ChildFiles();
  spec.stdin_file = files[0];
  spec.stdout_file = files[1];
  spec.stderr_file = files[2];
  auto started = subprocess::StartManaged(probe_ctx, spec);
  // The child has its own copy of the pipe's write end. While the parent held one too, the reader
  // would never see the end of the output.
  stdio.value().CloseChild();
  if (!started.ok()) {
    stdio.value().Close();
    return started.error();
  }
  subprocess::ManagedProcess proc = started.value();

  // The first byte over the cap and the end of the probe context both kill
  // the whole group at once; the root stays unreaped, so its pid cannot be
  // taken over while it is signalled.
  auto out = std::make_shared<Output>(cfg.output_bytes, [proc] { (void)proc.Kill(base::Context::Background()); });
  out->stream = stdio.value().Stdout();
  // The reader lets go of the output (and through it the process) before it
  // reports the end, so the probe's caller drops the last reference.
  auto eof = std::make_shared<base::DoneSignal>();
  base::GoRecovering(
      [keep = out, eof]() mutable {
        {
          std::shared_ptr<Output> o = std::move(keep);
          std::string chunk(64 * 1024, '\0');
          while (true) {
            auto r = o->stream->Read(chunk.data(), chunk.size());
            // Bytes are stored before the error is looked at, so data that arrives together with
            // the end is kept.
            if (r.n > 0) o->buf.Write(std::string_view(chunk.data(), r.n));
            if (r.err) break;
          }
        }
        eof->Fire();
      },
      [eof](const base::PanicInfo&) { eof->Fire(); });
  base::CancelHook on_end = probe_ctx.OnCancel([proc] { (void)proc.Kill(base::Context::Background()); });

  base::Error exit_err = proc.WaitForExit();
  // The output may stay open, held by a background job of the shell: wait
  // for its end only for the grace time.
  {
    // Built on Background, since the probe context may already be over; the kill limit below is
    // for the same reason.
    auto [grace_ctx, grace_cancel] = base::WithTimeout(base::Context::Background(), cfg.wait_grace);
    (void)eof->Wait(grace_ctx);
  }
  // Kill what is left of the group before the root is reaped.
  base::Error cleanup_err;
  {
    auto [kill_ctx, kill_cancel] = base::WithTimeout(base::Context::Background(), cfg.kill_timeout);
    cleanup_err = proc.Kill(kill_ctx);
  }
  auto [status, wait_err] = proc.Wait();
  cleanup_err = JoinProbeErrors(cleanup_err, proc.Close());
  // The wait after this has no limit, so a reader still blocked when the grace ran out must be
  // brought out of its Read first.
  out->stream->Close();
  (void)eof->Wait(base::Context::Background());
  stdio.value().Close();

  // Passing the cap and ending the context both kill the shell, so they are tested before the exit
  // errors they bring about. A deadline that passes during the grace wait counts too.
  if (out->buf.Truncated()) return JoinProbeErrors(ErrProbeOutputLimit, cleanup_err);
  if (probe_ctx.Done()) return JoinProbeErrors(probe_ctx.Err(), cleanup_err);
  if (exit_err) return JoinProbeErrors(exit_err, cleanup_err);
  if (wait_err) return JoinProbeErrors(wait_err, cleanup_err);
  if (status.code != 0) {
    // Rebuilds the raw wait status: exit code 127 becomes 127 << 8 = 32512, and a negative code
    // means a signal, whose number goes in the low bits.
    int raw = status.code >= 0 ? (status.code << 8) : status.signal;
    return JoinProbeErrors(base::MakeError<platform::process::ExitStatusError>(raw, base::Error()), cleanup_err);
  }
  auto parsed = internal::ParseProbeOutput(out->buf.String());
  if (!parsed.ok()) return JoinProbeErrors(parsed.error(), cleanup_err);
  // A failed cleanup discards even a well-parsed environment.
  if (cleanup_err) return cleanup_err;
  return parsed;
}

}  // namespace orveldaemon::shellenv
