#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/neterror.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/websocket/conn.h"

namespace orveldaemon::tunnel {

const base::Error ErrConnClosed = base::NewSentinel("tunnel: use of closed connection");
const base::Error ErrDeadlineExceeded = base::KeepSentinel(base::NewTimeoutError("tunnel: i/o timeout"));

CloseError::CloseError(uint16_t code, std::string reason)
    : base::ErrorNode(fmt::format("tunnel: peer closed with code {}: {}", code, reason), "", {}),
      code_(code),
      reason_(std::move(reason)) {}

namespace {

int64_t NowNanos() { return base::UnixNanos(base::SystemClock().Now()); }

base::Time FarFuture() { return base::SystemClock().Now() + std::chrono::hours(24 * 365); }

void Recover(const base::PanicInfo&) {}

}  // namespace

struct Conn::State : std::enable_shared_from_this<State> {
  std::shared_ptr<websocket::Conn> ws;
  Timing timing;

  std::mutex mu;
  std::condition_variable_any cv;
  bool closing = false;
  std::optional<std::string> item;  // handed over by the reader, not yet taken
  base::Error read_err;             // kept for every later Read
  bool read_eof = false;
  std::string pending;
  size_t pending_off = 0;
  base::Time read_deadline{};
  base::Time write_deadline{};
  bool reader_waiting = false;  // the reader waits for a frame (the idle limit runs)

  std::atomic<int64_t> last_frame{0};  // unix nanos of the last frame or read start

  std::mutex read_mu;
  std::mutex write_mu;
  base::Turn control_turn;  // one control frame at a time

  // Takes the control turn, waiting at most d.
  bool TakeControl(base::Duration d) {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), d);
    bool ok = !control_turn.Take(c);
    cancel();
    return ok;
  }

  bool close_started = false;
  base::Error close_err;
  base::DoneSignal close_done;
  base::DoneSignal reader_done;
  base::DoneSignal control_done;

  void Touch() { last_frame.store(NowNanos()); }

  // The error the reader reports for a failed websocket read.
  static base::Error ReadFailure(const base::Error& err, bool* eof) {
    *eof = false;
    if (auto* ce = base::As<websocket::CloseError>(err)) {
      int code = ce->code();
      if (code == 1000 || code == 1001 || code == 1005) {
        *eof = true;
        return {};
      }
      return base::MakeError<CloseError>(static_cast<uint16_t>(code), ce->reason());
    }
    if (base::Is(err, websocket::ErrClosed)) return ErrConnClosed;
    return err;
  }

  // Hands one item to Read; false when closing started first.
  bool Deliver(std::string data) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closing || !item.has_value(); });
    if (closing) return false;
    item = std::move(data);
    cv.notify_all();
    cv.wait(l, [&] { return closing || !item.has_value(); });
    return !closing;
  }

  void Fail(const base::Error& err, bool eof) {
    std::lock_guard l(mu);
    if (!read_err && !read_eof) {
      read_err = err;
      read_eof = eof;
    }
    reader_waiting = false;
    cv.notify_all();
  }

  void ReadLoop() {
    std::string buf(kChunk, '\0');
    bool draining = false;
    for (;;) {
      {
        std::lock_guard l(mu);
        if (closing) draining = true;
        if (!draining) {
          reader_waiting = true;
          Touch();
          cv.notify_all();
        }
      }
      size_t got = 0;
      bool fin = false;
      base::Error err = ws->ReadSome(buf.data(), buf.size(), &got, &fin);
      if (err) {
        if (!draining) {
          bool eof = false;
          base::Error e = ReadFailure(err, &eof);
          Fail(e, eof);
        }
        break;
      }
      Touch();
      if (got == 0 || draining) continue;
      {
        std::lock_guard l(mu);
        reader_waiting = false;
        if (read_err || read_eof) draining = true;  // the idle limit already ended the read side
      }
      if (draining) continue;
      if (!Deliver(std::string(buf.data(), got))) draining = true;
    }
    {
      std::lock_guard l(mu);
      reader_waiting = false;
    }
    reader_done.Fire();
  }

  void ControlLoop() {
    const base::Duration ping_every = timing.ping_interval;
    base::Time next_ping = base::SystemClock().Now() + ping_every;
    std::unique_lock l(mu);
    for (;;) {
      if (closing) break;
      base::Time now = base::SystemClock().Now();
      base::Time idle_at = base::FromUnixMillis(0) + std::chrono::nanoseconds(last_frame.load()) + timing.read_idle;
      if (reader_waiting && !read_err && !read_eof && now >= idle_at) {
        read_err = base::Errorf("tunnel: no frame from the peer for {}: {}", base::FormatDuration(timing.read_idle),
                                ErrDeadlineExceeded);
        reader_waiting = false;
        cv.notify_all();
        continue;
      }
      if (now >= next_ping) {
        next_ping = now + ping_every;
        l.unlock();
        base::Error err;
        if (TakeControl(std::chrono::milliseconds(100))) {
          err = ws->Ping("", base::SystemClock().Now() + timing.read_idle);
          control_turn.Give();
        }
        l.lock();
        if (err && !base::Is(err, websocket::ErrTimeout)) break;
        continue;
      }
      base::Time wake = next_ping;
      if (reader_waiting && !read_err && !read_eof && idle_at < wake) wake = idle_at;
      cv.wait_for(l, std::max<base::Duration>(wake - now, std::chrono::milliseconds(1)));
    }
    l.unlock();
    control_done.Fire();
  }
};

Conn::Conn(std::shared_ptr<State> st) : st_(std::move(st)) {}

Conn::~Conn() { CloseWithCode(1000); }

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  State& s = *st_;
  std::lock_guard rl(s.read_mu);
  std::unique_lock l(s.mu);
  while (s.pending_off >= s.pending.size()) {
    if (s.read_err) return s.read_err;
    if (s.read_eof) return size_t{0};
    if (s.closing) return ErrConnClosed;
    bool has_deadline = s.read_deadline != base::Time{};
    if (has_deadline && base::SystemClock().Now() >= s.read_deadline) return ErrDeadlineExceeded;
    if (s.item) {
      s.pending = std::move(*s.item);
      s.pending_off = 0;
      s.item.reset();
      s.cv.notify_all();
      break;
    }
    if (has_deadline) {
      s.cv.wait_for(l, s.read_deadline - base::SystemClock().Now());
    } else {
      s.cv.wait(l);
    }
  }
  size_t take = std::min(n, s.pending.size() - s.pending_off);
  std::copy_n(s.pending.data() + s.pending_off, take, buf);
  s.pending_off += take;
  if (s.pending_off >= s.pending.size()) {
    s.pending.clear();
    s.pending_off = 0;
  }
  return take;
}

base::Error Conn::Write(std::string_view data) {
  size_t written = 0;
  return WriteCounted(data, &written);
}

base::Error Conn::WriteCounted(std::string_view data, size_t* written) {
  State& s = *st_;
  *written = 0;
  std::lock_guard wl(s.write_mu);
  base::Time deadline;
  {
    std::lock_guard l(s.mu);
    deadline = s.write_deadline;
  }
  if (deadline == base::Time{}) deadline = FarFuture();
  while (*written < data.size()) {
    {
      std::lock_guard l(s.mu);
      if (s.closing) return ErrConnClosed;
    }
    std::string_view piece = data.substr(*written, kChunk);
    base::Error err = s.ws->Write(piece, true, deadline);
    if (err) {
      std::lock_guard l(s.mu);
      if (s.closing) return ErrConnClosed;
      if (base::Is(err, websocket::ErrTimeout)) return ErrDeadlineExceeded;
      return err;
    }
    *written += piece.size();
  }
  return {};
}

base::Error Conn::CloseWithCode(uint16_t code) {
  State& s = *st_;
  {
    std::unique_lock l(s.mu);
    if (s.close_started) {
      l.unlock();
      (void)s.close_done.Wait(base::Context::Background());
      return s.close_err;
    }
    s.close_started = true;
    s.closing = true;
    s.cv.notify_all();
  }
  const base::Duration wait = s.timing.close_wait;
  if (s.TakeControl(wait)) {
    base::Error err = s.ws->WriteClose(code, "", base::SystemClock().Now() + wait);
    s.control_turn.Give();
    if (!err) {
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), wait);
      (void)s.reader_done.Wait(c);
      cancel();
    }
  }
  base::Error err = s.ws->Close();
  (void)s.reader_done.Wait(base::Context::Background());
  (void)s.control_done.Wait(base::Context::Background());
  {
    // Nothing uses the websocket any more (a writer checks for the close
    // under this lock first): release its sockets now, not whenever the
    // last task lets go of the state.
    std::lock_guard wl(s.write_mu);
    s.ws.reset();
  }
  s.close_err = err;
  s.close_done.Fire();
  return err;
}

void Conn::SetDeadline(base::Time t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void Conn::SetReadDeadline(base::Time t) {
  std::lock_guard l(st_->mu);
  st_->read_deadline = t;
  st_->cv.notify_all();
}

void Conn::SetWriteDeadline(base::Time t) {
  std::lock_guard l(st_->mu);
  st_->write_deadline = t;
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const DialOptions& opts) {
  if (opts.tunnel_id.empty()) return base::NewError("tunnel: dial requires a tunnel ID");
  websocket::DialOptions w;
  w.url = opts.url;
  w.subprotocols = {std::string(kSubprotocol)};
  for (const auto& [name, values] : opts.header) {
    if (base::CanonicalHeaderKey(name) == base::CanonicalHeaderKey(kTunnelIDHeader)) continue;
    auto& out = w.headers[base::CanonicalHeaderKey(name)];
    out.insert(out.end(), values.begin(), values.end());
  }
  w.headers[base::CanonicalHeaderKey(kTunnelIDHeader)] = {opts.tunnel_id};
  w.timeout = opts.handshake_timeout > base::Duration::zero() ? opts.handshake_timeout : std::chrono::seconds(30);
  w.read_limit = 0;
  w.extra_ca_pem = opts.extra_ca_pem;
  w.direct = true;
  auto ws = websocket::Dial(ctx, w);
  if (!ws.ok()) {
    int status = 0;
    if (auto* he = base::As<websocket::HandshakeError>(ws.error())) status = he->status();
    return base::Errorf("tunnel: dial failed with HTTP {}: {}", status, ws.error());
  }
  if ((*ws)->Subprotocol() != kSubprotocol) {
    (void)(*ws)->Close();
    return base::Errorf("tunnel: server did not negotiate subprotocol {}", base::Quote(kSubprotocol));
  }
  auto st = std::make_shared<Conn::State>();
  st->ws = std::move(*ws);
  st->timing = opts.timing;
  st->Touch();
  std::weak_ptr<Conn::State> weak = st;
  st->ws->SetControlHandler([weak](websocket::Control, std::string_view) {
    if (auto s = weak.lock()) s->Touch();
  });
  base::GoRecovering([st] { st->ReadLoop(); }, [st](const base::PanicInfo& p) {
    Recover(p);
    st->reader_done.Fire();
  });
  base::GoRecovering([st] { st->ControlLoop(); }, [st](const base::PanicInfo& p) {
    Recover(p);
    st->control_done.Fire();
  });
  return std::shared_ptr<Conn>(new Conn(st));
}

base::Error CloseWithCode(Endpoint& e, uint16_t code) {
  if (code == 1000) return e.Close();
  return e.CloseWithCode(code);
}

}  // namespace orveldaemon::tunnel
