#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "orvel-daemon/internal/tunnel/tunnel.h"

namespace orveldaemon::tunnel {

namespace {

// Copies src into dst until src ends or either side fails. The end of the
// stream and a side this daemon already closed are clean ends.
base::Error CopyStream(Endpoint& dst, Endpoint& src, const std::function<void()>& activity) {
  std::string buf(kChunk, '\0');
  for (;;) {
    base::Result<size_t> n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return base::Is(n.error(), ErrConnClosed) ? base::Error() : n.error();
    if (*n == 0) return {};
    if (base::Error err = dst.Write(std::string_view(buf.data(), *n))) {
      return base::Is(err, ErrConnClosed) ? base::Error() : err;
    }
    if (activity) activity();
  }
}

struct Outcomes {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<base::Error> got;
  void Put(base::Error err) {
    std::lock_guard l(mu);
    got.push_back(std::move(err));
    cv.notify_all();
  }
};

bool IsPeerOutcome(const base::Error& err) { return base::As<CloseError>(err) != nullptr; }

uint16_t TerminalCloseCode(const base::Error& err) {
  if (!err) return 1000;
  if (auto* ce = base::As<CloseError>(err)) {
    if (ce->code() == 1006 || ce->code() == 1015) return 4002;
    return ce->code();
  }
  return 4002;
}

}  // namespace

base::Error Bridge(const base::Context& ctx, Endpoint& local, Endpoint& remote, std::function<void()> activity) {
  auto out = std::make_shared<Outcomes>();
  auto run = [out](Endpoint* dst, Endpoint* src, std::function<void()> act) {
    base::GoRecovering([out, dst, src, act] { out->Put(CopyStream(*dst, *src, act)); },
                       [out](const base::PanicInfo&) { out->Put(base::NewError("tunnel: copy task crashed")); });
  };
  run(&remote, &local, activity);
  run(&local, &remote, activity);

  base::Error outcome;
  size_t taken = 0;
  {
    std::unique_lock l(out->mu);
    bool got = base::WaitUntil(ctx, out->cv, l, [&] { return !out->got.empty(); });
    if (!got) {
      outcome = ctx.Cause();
    } else {
      outcome = out->got[0];
      taken = 1;
      if (!outcome && ctx.Done()) outcome = ctx.Cause();
      if (outcome && !ctx.Done() && !IsPeerOutcome(outcome)) {
        bool second = out->cv.wait_for(l, ctx.stop_token(), std::chrono::seconds(1),
                                       [&] { return out->got.size() >= 2; });
        if (second) {
          taken = 2;
          const base::Error& next = out->got[1];
          if (!next || IsPeerOutcome(next)) outcome = next;
        } else if (ctx.Done()) {
          outcome = ctx.Cause();
        }
      }
    }
  }
  const uint16_t code = TerminalCloseCode(outcome);
  (void)CloseWithCode(local, code);
  (void)CloseWithCode(remote, code);
  {
    std::unique_lock l(out->mu);
    out->cv.wait(l, [&] { return out->got.size() >= 2; });
  }
  (void)taken;
  return outcome;
}

}  // namespace orveldaemon::tunnel
